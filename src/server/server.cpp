#include "server/server.h"

#include "config/checks.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"

namespace ostrel {

namespace {
constexpr auto kTaskUnwindLimit = std::chrono::seconds(2);
}  // namespace

Server::Identity Server::makeIdentity() {
    // A fresh identity per process: clients learn it from every STALE_PROBE.
    crypto::Ed25519KeyPair kp = crypto::ed25519Generate();
    Identity id;
    id.pub = kp.publicKey;
    id.priv = kp.secretKey;
    id.pubB64 = crypto::base64Encode(std::span<const uint8_t>(id.pub));
    return id;
}

Config Server::corrected(Config config, Logger& log) {
    correctConfig(config, log);
    return config;
}

Server::Server(Config config, std::shared_ptr<Logger> logger, std::shared_ptr<Runtime> runtime,
               std::shared_ptr<Transport> transport, std::shared_ptr<UdpTransport> udp)
    : runtime_(std::move(runtime)),
      logger_(std::move(logger)),
      config_(corrected(std::move(config), *logger_)),
      logs_{*logger_, debouncer_},
      tasks_(runtime_->executor()),
      identity_(makeIdentity()),
      udp_(std::move(udp)),
      transport_(std::move(transport)),
      handshakes_(uids_, clients_),
      limiter_(*logger_),
      sender_(*transport_, stats_, *logger_, identity_.pubB64),
      reliable_(clients_, sender_, tasks_, logs_),
      relay_(*transport_, stats_, logs_, std::chrono::milliseconds(config_.Relay.MaxAudioDelayMs)),
      phoneCalls_(sender_, reliable_, tasks_, logs_),
      inboxes_(clients_, sender_, reliable_, tasks_, logs_),
      listSync_(clients_, rooms_, sender_, reliable_, tasks_, logs_),
      workers_(clients_, reliable_, listSync_, tasks_, logs_),
      membership_(clients_, uids_, rooms_, workers_, inboxes_, sender_, tasks_, saver_, logs_,
                  std::chrono::seconds(config_.Timeouts.ClientTimeout)),
      tokens_(rooms_, sender_, reliable_, saver_, logs_),
      admission_(Admission::Deps{clients_, uids_, rooms_, workers_, inboxes_, sender_, reliable_, backoff_,
                                 *runtime_, tasks_, saver_, stats_, logs_}),
      handshake_(HandshakeService::Deps{config_.Server, identity_.priv, handshakes_, uids_, clients_, rooms_,
                                        admission_, sender_, backoff_, *runtime_, tasks_, logs_}),
      dispatcher_(Dispatcher::Deps{config_.Server, stats_, limiter_, backoff_, clients_, handshakes_, rooms_,
                                   sender_, reliable_, relay_, phoneCalls_, handshake_, listSync_, inboxes_, tokens_,
                                   membership_, admission_, logs_}),
      scheduler_(runtime_->executor(), tasks_),
      serverList_(serverlist::serverListSettingsFromEnvironment(), config_.Server,
                  crypto::Ed25519KeyPair{identity_.pub, identity_.priv}, logger_,
                  runtime_->blockingPool().get_executor()),
      view_(OperatorView::Sources{config_, stats_, clients_, rooms_, handshakes_, inboxes_, handshake_, reliable_,
                                  relay_, phoneCalls_, tokens_, admission_, limiter_, dispatcher_.drops(),
                                  serverList_, saver_}) {
    stats_.startTime = WallClock::now();
}

std::unique_ptr<Server> Server::create(Config config, std::shared_ptr<Logger> logger,
                                       std::shared_ptr<Runtime> runtime) {
    auto udp = std::make_shared<UdpTransport>(*logger);
    return std::unique_ptr<Server>(new Server(std::move(config), std::move(logger), std::move(runtime), udp, udp));
}

std::unique_ptr<Server> Server::createWithTransport(Config config, std::shared_ptr<Logger> logger,
                                                    std::shared_ptr<Runtime> runtime,
                                                    std::shared_ptr<Transport> transport) {
    return std::unique_ptr<Server>(
        new Server(std::move(config), std::move(logger), std::move(runtime), std::move(transport), nullptr));
}

// A throw while stopping ends the process either way (a destructor is
// noexcept); there is nothing a caller could recover.
Server::~Server() { stopTasks(); }  // NOLINT(bugprone-exception-escape)

void Server::setStateSaver(std::shared_ptr<StateSaver> saver) { saver_.set(std::move(saver)); }

void Server::stopTasks() {
    if (tasksStopped_.exchange(true)) return;
    // Cancellation slots are not thread-safe: the io threads stop first, then
    // the tasks are cancelled and unwind on this thread.
    runtime_->stopIoThreads();
    tasks_.cancelAll();
    runtime_->drainOnCaller([this] { return tasks_.size() == 0; }, kTaskUnwindLimit);
    // A save in progress on the blocking pool reads the services: it ends first.
    saver_.close();
}

Status Server::listen() {
    if (!udp_) return makeError("this server has no socket to listen on");
    UdpOptions options;
    options.workers = static_cast<unsigned>(config_.Relay.Workers);
    // Only the bound on late audio needs each datagram's time of arrival.
    options.receiveTimestamps = config_.Relay.MaxAudioDelayMs > 0;
    return udp_->open(config_.Server.Address, config_.Server.Port, options);
}

void Server::startTasks() {
    runtime_->start();
    startPeriodicTasks();
}

void Server::serve() {
    if (udp_) udp_->runReceiveWorkers(dispatcher_);
}

void Server::startPeriodicTasks() {
    using namespace std::chrono_literals;
    // Created in this order: client time-out check, handshake check, room and
    // token check, ACK clean-up.
    scheduler_.every(std::chrono::seconds(clientCheckIntervalSeconds(config_.Timeouts)),
                     [this] { membership_.checkClientTimeouts(); });
    scheduler_.every(1s, [this] { handshake_.checkTimeouts(); });
    scheduler_.every(5s, [this] {
        membership_.checkEmptyRooms();
        tokens_.cleanupExpiredTokens();
    });
    scheduler_.every(30s, [this] { reliable_.cleanupExpired(); });
    scheduler_.every(1s, [this] { stats_.CalculateTransferPerSecond(); });
    scheduler_.every(15s, [this] { listSync_.checkStalledSyncs(); });
    scheduler_.every(60s, [this] { debouncer_.cleanup(*logger_); });
    // Forget per-address entries whose window has passed, so that traffic from
    // many source addresses cannot grow these tables without bound.
    scheduler_.every(10s, [this] {
        const MonoTime now = MonoClock::now();
        limiter_.sweep(now);
        backoff_.sweep(now);
    });
    // Periodic saves bound what a crash loses (joins, departures, key
    // deposits, the session counters) to one interval. A save still running
    // when the next is due makes one more after it, never a queue.
    if (config_.Server.StateSaveInterval > 0) {
        scheduler_.every(std::chrono::seconds(config_.Server.StateSaveInterval),
                         [this] { saver_.saveStateAsync(); });
    }
    // A public server announces itself at once, then every serverlist_interval.
    if (config_.Server.ServerListEnabled) {
        announceToServerList();
        scheduler_.every(std::chrono::seconds(serverListIntervalSeconds(config_.Server)),
                         [this] { announceToServerList(); });
    }
}

void Server::announceToServerList() {
    serverList_.announce(serverlist::AnnounceCounts{clients_.count(), rooms_.count()});
}

bool Server::stopTrafficAndSave() {
    // Traffic stops before the save reads the sessions: a datagram sent after
    // it would carry a counter the save did not see, and one received after
    // it would move a window past the saved one (and could be replayed after
    // the restart).
    stopTraffic();
    const bool saved = saver_.saveState();
    shuttingDown_.store(true);
    return saved;
}

void Server::stopTraffic() {
    transport_->closeSending();
    // The receive workers return once their batch is handled; handlers never
    // block, so this takes at most a batch's time.
    if (udp_ && !udp_->stopAndWait(kTaskUnwindLimit)) {
        log().warn("The receive workers did not stop in time; saving anyway");
    }
}

}  // namespace ostrel
