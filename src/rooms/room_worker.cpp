// The room worker: event intake, the 200 ms ticker and batch application.
#include "rooms/room_worker.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <mutex>

#include "crypto/uuid.h"
#include "runtime/timer.h"

namespace ostrel {

namespace ex = asio::experimental;

uint8_t incrementalEventCode(ClientEventType type) {
    switch (type) {
        case ClientEventType::ClientLeft: return 1;
        case ClientEventType::ClientRoleChanged: return 2;
        default: return 0;
    }
}

BatchOutcome applyEventBatch(const std::vector<wire::UserInListInfo>& current, const std::vector<ClientEvent>& batch,
                             const ClientLookup& lookup, MonoTime now) {
    BatchOutcome out;
    out.list = current;
    auto& list = out.list;
    auto findUid = [&list](uint16_t uid) {
        return std::find_if(list.begin(), list.end(), [uid](const wire::UserInListInfo& u) { return u.uid == uid; });
    };

    for (const ClientEvent& ev : batch) {
        wire::UserInListInfo subject;
        subject.uid = ev.ClientUID;
        subject.username = ev.Username;
        subject.publicKey = ev.PublicKey;
        subject.role = ev.Role;

        // Announce to the members listed before this event is applied.
        for (const auto& entry : list) {
            auto recipient = lookup(entry.uid);
            if (!recipient) continue;
            if (recipient->ListSynced.load()) {
                out.announcements.push_back(MemberAnnouncement{recipient, incrementalEventCode(ev.Type), subject});
            } else {
                out.skippedRecipients.push_back(recipient->Username);
            }
        }

        auto it = findUid(ev.ClientUID);
        switch (ev.Type) {
            case ClientEventType::ClientLeft:
                if (it != list.end()) list.erase(it);
                break;
            case ClientEventType::ClientRoleChanged:
                if (it != list.end()) it->role = ev.Role;
                break;
            case ClientEventType::ClientJoined:
                if (it == list.end()) {
                    list.push_back(subject);
                    if (auto c = lookup(ev.ClientUID)) out.newMembers.push_back(std::move(c));
                }
                break;
        }
    }

    sortListByUid(list);

    const bool hasAdmin = std::any_of(list.begin(), list.end(),
                                      [](const wire::UserInListInfo& u) { return u.role == wire::kRoleAdmin; });
    if (!list.empty() && !hasAdmin) {
        for (const auto& entry : list) {
            auto c = lookup(entry.uid);
            if (c && c->ListSynced.load() && now - c->LastHeartbeat.load() < kAdminActivityWindow) {
                out.promoted = std::move(c);
                break;
            }
        }
    }
    return out;
}

void RoomWorkers::applyBatch(const std::shared_ptr<Room>& room, const std::vector<ClientEvent>& batch) {
    BatchOutcome out;
    // The registry look-ups run under the room's list lock, following the
    // system-wide lock order.
    const ClientLookup lookup = [this](uint16_t uid) { return clients_.find(uid); };
    const MonoTime now = MonoClock::now();
    const ListChange change = room->updateList(
        [&](const MemberList& current) {
            out = applyEventBatch(current, batch, lookup, now);
            return std::optional<MemberList>(std::move(out.list));
        },
        lookup, now);

    for (const auto& name : out.skippedRecipients) {
        logs_.debounced(LogLevel::Debug, "Skipping incremental update for suspended client", "user", name, "reason",
                        "ListSynced=false");
    }
    if (out.promoted) {
        logs_.log.info("Room has no admin. Promoting next member.", "room", room->RoomName, "newAdmin",
                       out.promoted->Username, "uid", out.promoted->UID);
    }
    if (change.timer.change == EmptyTimerChange::Started) {
        logs_.log.info("The room is now empty, starting the timer to delete", "room", room->RoomName, "uid",
                       room->UID, "timeout", change.deleteTimeout);
    } else if (change.timer.change == EmptyTimerChange::Cleared) {
        if (change.timer.timeoutRestored) {
            logs_.log.debug("Room restored to standard empty timeout (5s)", "room", room->RoomName);
        }
        logs_.log.info("Client joined empty room, canceling timer to delete", "room", room->RoomName, "uid",
                       room->UID);
    }

    // Tasks start once the list lock is released: a task may begin running on
    // this thread right away, and none of them may find the lock held.
    for (auto& a : out.announcements) {
        wire::IncrementalUpdatePayload p;
        p.event = a.event;
        p.user = std::move(a.user);
        p.transactionId = crypto::newUuidV4();
        reliable_.start(std::move(a.recipient), wire::PacketType::INCREMENTAL_UPDATE, p);
    }
    if (out.promoted) tasks_.spawn(changeRole(room, out.promoted->UID, wire::kRoleAdmin));
    for (auto& c : out.newMembers) {
        logs_.log.info("Room worker initiates synchronization for new client", "username", c->Username);
        sync_.start(c, room);
    }
    logs_.log.info("The master room client list has been updated", "room", room->RoomName, "newVersion",
                   change.version, "newHash", change.hash, "userCount", change.size);
}

namespace {

// Takes events as they arrive: one waited for, then up to 19 more without
// waiting. Ends when the queue is closed (the room is being deleted).
asio::awaitable<void> receiveRoomEvents(std::shared_ptr<RoomWorkerState> state,
                                        std::shared_ptr<std::vector<ClientEvent>> batch,
                                        std::shared_ptr<MonoTimer> ticker) {
    for (;;) {
        auto [err, ev] = co_await state->events.async_receive(ex::as_tuple(asio::use_awaitable));
        if (err) co_return;
        // The ticker sleeps while the batch is empty: the first event wakes it
        // so that it waits for the next tick instead.
        if (batch->empty()) ticker->cancel();
        batch->push_back(std::move(ev));
        for (int i = 1; i < kEventsPerWakeup; ++i) {
            state->events.try_receive([&batch](asio::error_code e, ClientEvent more) {
                if (!e) batch->push_back(std::move(more));
            });
        }
    }
}

}  // namespace

asio::awaitable<void> RoomWorkers::run(std::shared_ptr<Room> room) {
    std::shared_ptr<RoomWorkerState> state = room->worker;
    // Both coroutines run on the worker's strand, so the batch needs no lock.
    // The intake is separate from the ticker so that an event is never taken
    // from the queue by a receive that loses a race against the tick.
    auto batch = std::make_shared<std::vector<ClientEvent>>();
    auto ticker = std::make_shared<MonoTimer>(state->strand);
    tasks_.spawnOn(state->strand, receiveRoomEvents(state, batch, ticker));

    // Events are applied on the ticks of a 200 ms cadence that starts with
    // the worker. A room with no event waiting does not wake for its ticks
    // (a server of many quiet rooms would otherwise wake five times a second
    // per room for nothing): the ticker sleeps until the intake wakes it, then
    // waits for the next tick of the cadence.
    auto next = MonoClock::now() + kRoomWorkerTick;
    for (;;) {
        const auto now = MonoClock::now();
        const bool tickWait = !batch->empty();
        if (!tickWait) {
            ticker->expires_at(now + kRoomWorkerIdleWait);
        } else {
            // Ticks that passed while the worker slept or applied a batch are
            // not made up.
            if (next <= now) next += ((now - next) / kRoomWorkerTick + 1) * kRoomWorkerTick;
            ticker->expires_at(next);
        }
        auto [order, tickErr, doneErr, unused] =
            co_await ex::make_parallel_group(ticker->async_wait(ex::deferred),
                                             state->done.async_receive(ex::deferred))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        (void)unused;
        if (order[0] == 1 || doneErr == ex::error::channel_closed) break;
        // Woken by the intake, or the idle wait ran out: wait again, for the
        // next tick when an event is waiting.
        if (tickErr || !tickWait) continue;

        std::vector<ClientEvent> events;
        events.swap(*batch);
        applyBatch(room, events);
        next += kRoomWorkerTick;
    }
    batch->clear();
    logs_.log.info("Keeping the worker for peace.", "room", room->RoomName, "uid", room->UID);
}

void RoomWorkers::start(const std::shared_ptr<Room>& room) {
    std::call_once(room->workerOnce, [&] {
        tasks_.spawnOn(room->worker->strand, run(room));
        logs_.log.debug("A dedicated client list worker for the room has been launched", "room", room->RoomName);
    });
}

void RoomWorkers::stop(Room& room) {
    room.worker->done.close();
    room.worker->events.close();
}

bool RoomWorkers::tryPost(Room& room, const ClientEvent& ev) {
    return room.worker->events.try_send(asio::error_code{}, ev);
}

asio::awaitable<void> RoomWorkers::post(std::shared_ptr<Room> room, ClientEvent ev) {
    if (!room) co_return;
    // Fails only when the room was deleted meanwhile: the event is dropped with it.
    auto [err] = co_await room->worker->events.async_send(asio::error_code{}, std::move(ev),
                                                          ex::as_tuple(asio::use_awaitable));
    (void)err;
}

asio::awaitable<void> RoomWorkers::changeRole(std::shared_ptr<Room> room, uint16_t uid, int role) {
    std::shared_ptr<Client> c = clients_.setRole(uid, role);
    if (!c) co_return;
    ClientEvent ev;
    ev.Type = ClientEventType::ClientRoleChanged;
    ev.ClientUID = c->UID;
    ev.Username = c->Username;
    ev.PublicKey = c->PublicKey;
    ev.Role = role;
    const std::string roomName = room ? room->RoomName : std::string();
    const std::string username = ev.Username;
    // No lock is held while waiting for room in the queue.
    co_await post(std::move(room), std::move(ev));
    logs_.log.info("User role updated", "user", username, "newRole", role, "room", roomName);
}

}  // namespace ostrel
