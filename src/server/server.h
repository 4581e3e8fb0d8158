#pragma once
// The composition root: builds the services, wires them together and runs
// them; it holds no behaviour of its own. The process around it (the
// listening banner, the shutdown sequence's pause, last line and exit status)
// is app/process_control.h's. Operators read the server through view() and
// act on it through OperatorCommands; the mutable service accessors below are
// for the state store's wiring, tests, fuzzers and benchmarks.
//
// Ownership and order: the runtime (io threads, blocking pool) comes first and
// goes last; the task group owns every waiting coroutine; the services are
// built in dependency order below it. Shutdown stops the receive workers,
// cancels the tasks and lets them unwind before any service is destroyed.
//
// Lock order across the services (when nested, always in this order):
//   rooms directory -> a room's own locks (list -> pending -> tokens, taken
//   only inside Room, see rooms/room.h) -> the clients table (innermost);
//   inbox service map -> a room's inboxes -> one inbox -> the clients table
//   (the state save copies a room's inboxes inside its list and tokens locks);
//   handshake table -> UID allocator.
//   The reliable sender's table, the rate limiter's shards and the
//   authentication back-off are leaves. No lock is held across a co_await, and
//   nothing is logged or sent under the clients or handshake table's lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/state_saver.h"
#include "common/stats.h"
#include "config/config.h"
#include "delivery/audio_relay.h"
#include "delivery/packet_sender.h"
#include "delivery/phone_calls.h"
#include "delivery/reliable_sender.h"
#include "handshake/handshake_service.h"
#include "inbox/inbox_service.h"
#include "logging/debouncer.h"
#include "logging/logger.h"
#include "net/rate_limiter.h"
#include "net/transport.h"
#include "net/udp_transport.h"
#include "rooms/admission.h"
#include "rooms/auth_backoff.h"
#include "rooms/list_sync.h"
#include "rooms/membership.h"
#include "rooms/room_directory.h"
#include "rooms/room_worker.h"
#include "rooms/token_service.h"
#include "runtime/runtime.h"
#include "runtime/task_group.h"
#include "server/dispatcher.h"
#include "server/operator_view.h"
#include "server/scheduler.h"
#include "serverlist/announcer.h"
#include "session/client_table.h"
#include "session/handshake_table.h"
#include "session/uid_manager.h"

namespace ostrel {

class Server {
public:
    // The server on its UDP socket (listen() binds it): identity keys,
    // corrections of the configuration, empty tables. Fatal errors end the process.
    static std::unique_ptr<Server> create(Config config, std::shared_ptr<Logger> logger,
                                          std::shared_ptr<Runtime> runtime);
    // The same on another transport (tests, fuzzing): no socket; datagrams are
    // fed to dispatcher() by the caller.
    static std::unique_ptr<Server> createWithTransport(Config config, std::shared_ptr<Logger> logger,
                                                       std::shared_ptr<Runtime> runtime,
                                                       std::shared_ptr<Transport> transport);
    ~Server();  // NOLINT(bugprone-exception-escape): see server.cpp
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Running, in this order: listen(), startTasks(), serve().
    // Binds the UDP socket to the configured address (boundAddr() then tells
    // where); fails when it cannot, or when this server has no socket.
    Status listen();
    UdpAddr boundAddr() const { return udp_ ? udp_->boundAddr() : UdpAddr{}; }
    // Starts the io threads and the periodic maintenance operations.
    void startTasks();
    // Starts the periodic maintenance operations (startTasks() does it itself).
    void startPeriodicTasks();
    // Runs the receive workers on the calling thread until
    // stopTrafficAndSave() stops them.
    void serve();

    // Stopping, in this order: stopTrafficAndSave(), unregisterFromServerList(),
    // stopTasks().
    // Stops receiving and sending (the receive workers end, the last one
    // closing the socket), then saves the whole state through the installed
    // saver and marks the server as shutting down. Returns whether the save
    // was committed.
    bool stopTrafficAndSave();
    // Stops the announcements and asks the public server list to remove this
    // server (at most the request's time limit; nothing when not public).
    void unregisterFromServerList() { serverList_.unregister(); }
    // Cancels every task and waits (bounded) until they have unwound; the io
    // threads are stopped. Also run by the destructor.
    void stopTasks();

    // Installs the state store (before listen()); the default saves nothing.
    void setStateSaver(std::shared_ptr<StateSaver> saver);
    // The installed state store (through a slot that forwards to it).
    StateSaver& stateSaver() { return saver_; }

    // What operators see: snapshots and counters, read-only.
    const OperatorView& view() const { return view_; }

    const Config& config() const { return config_; }
    Logger& log() { return *logger_; }
    // The logger and the server's debouncer, for the operators' interfaces.
    Logs logs() { return logs_; }
    Runtime& runtime() { return *runtime_; }
    TaskGroup& tasks() { return tasks_; }
    Stats& stats() { return stats_; }
    const std::string& identityPubKeyB64() const { return identity_.pubB64; }
    uint16_t boundPort() const { return boundAddr().port; }
    bool shuttingDown() const { return shuttingDown_.load(); }

    // The services, for the state store's wiring and tests; operators use view().
    DatagramSink& dispatcher() { return dispatcher_; }
    const DispatchDrops& dispatchDrops() const { return dispatcher_.drops(); }
    AudioRelay& audioRelay() { return relay_; }
    UIDManager& uids() { return uids_; }
    ClientTable& clients() { return clients_; }
    HandshakeTable& handshakes() { return handshakes_; }
    RoomDirectory& rooms() { return rooms_; }
    RoomWorkers& roomWorkers() { return workers_; }
    PacketSender& sender() { return sender_; }
    ReliableSender& reliable() { return reliable_; }
    InboxService& inboxes() { return inboxes_; }
    ListSync& listSync() { return listSync_; }
    Membership& membership() { return membership_; }
    TokenService& tokens() { return tokens_; }
    PhoneCalls& phoneCalls() { return phoneCalls_; }
    HandshakeService& handshake() { return handshake_; }
    Admission& admission() { return admission_; }
    RateLimiter& rateLimiter() { return limiter_; }
    AuthBackoff& authBackoff() { return backoff_; }
    serverlist::ServerListAnnouncer& serverList() { return serverList_; }

    // One announcement to the public server list with the current counts, on
    // the blocking pool (the scheduler's tick; nothing when not public).
    void announceToServerList();

private:
    // Forwards to the installed state store; lets services hold one reference.
    class SaverSlot final : public StateSaver {
    public:
        bool saveState() override { return target()->saveState(); }
        void saveStateAsync() override { target()->saveStateAsync(); }
        void saveStateAsync(std::function<void(bool)> done) override { target()->saveStateAsync(std::move(done)); }
        void close() override { target()->close(); }
        SaveFigures saveFigures() const override { return target()->saveFigures(); }
        void set(std::shared_ptr<StateSaver> s) { std::atomic_store(&saver_, std::move(s)); }

    private:
        std::shared_ptr<StateSaver> target() const { return std::atomic_load(&saver_); }
        std::shared_ptr<StateSaver> saver_ = std::make_shared<NoStateSaver>();
    };

    Server(Config config, std::shared_ptr<Logger> logger, std::shared_ptr<Runtime> runtime,
           std::shared_ptr<Transport> transport, std::shared_ptr<UdpTransport> udp);
    static Config corrected(Config config, Logger& log);
    // The first steps of stopTrafficAndSave(): no datagram is handled or sent
    // after it returns, so the counters and windows a save then reads are final.
    void stopTraffic();

    // Declared first so that it is destroyed last: services own timers and
    // channels of its io context.
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<Logger> logger_;
    const Config config_;
    LogDebouncer debouncer_;
    Logs logs_;
    TaskGroup tasks_;
    Stats stats_;
    struct Identity {
        std::array<uint8_t, 32> pub{};
        std::array<uint8_t, 64> priv{};
        std::string pubB64;
    };
    static Identity makeIdentity();
    const Identity identity_;
    std::shared_ptr<UdpTransport> udp_;
    std::shared_ptr<Transport> transport_;
    SaverSlot saver_;
    std::atomic<bool> shuttingDown_{false};
    std::atomic<bool> tasksStopped_{false};

    UIDManager uids_;
    ClientTable clients_;
    HandshakeTable handshakes_;
    RateLimiter limiter_;
    AuthBackoff backoff_;
    PacketSender sender_;
    ReliableSender reliable_;
    AudioRelay relay_;
    PhoneCalls phoneCalls_;
    InboxService inboxes_;
    RoomDirectory rooms_;
    ListSync listSync_;
    RoomWorkers workers_;
    Membership membership_;
    TokenService tokens_;
    Admission admission_;
    HandshakeService handshake_;
    Dispatcher dispatcher_;
    Scheduler scheduler_;
    serverlist::ServerListAnnouncer serverList_;
    // Reads the services above; declared last.
    const OperatorView view_;
};

}  // namespace ostrel
