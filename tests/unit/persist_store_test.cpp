// The state store on a server over the in-memory transport: the vault and the
// storage key, a save and a restart, the discarding rules (age, changed key),
// the sanity check, old tables, what the file shows, and background saves.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "crypto/base64.h"
#include "inbox/inbox_store.h"
#include "persist/record.h"
#include "persist/state_forms.h"
#include "persist/vault.h"
#include "persist_world.h"
#include "rooms/list_sync.h"
#include "rooms/token_rules.h"

namespace ostrel::test_support {
namespace {

namespace ptype = client::ptype;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes, embedded zeros included. A file that can't be opened yields
// an empty string instead of an error, so a caller that searches the text has to check first that
// it got something.
std::string fileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Converts char to uint8_t so that vault contents can go straight to deriveStorageKey and be
// compared as vectors.
std::vector<uint8_t> fileBytes(const std::filesystem::path& p) {
    const std::string s = fileText(p);
    return {s.begin(), s.end()};
}

size_t count(const ServerWorld& w, std::string_view message) { return w.capture->find(message).size(); }

// The attributes of the one "State restoration complete" line ("" when there is none).
std::string restoredCounts(const ServerWorld& w) {
    // Two or more lines give "" as well, so a test that expects "rooms=.. clients=.." also proves
    // that the restoration finished exactly once. Tests of discarded state expect "", because a
    // load that throws the state away never reaches this line.
    auto lines = w.capture->find("State restoration complete");
    if (lines.size() != 1) return "";
    return "rooms=" + attr(lines[0], "rooms") + " clients=" + attr(lines[0], "clients");
}

// Bypasses any socket: the datagram enters the dispatcher with the member's own address as its
// source. The answer has to be awaited with waitReplies or waitLog.
void feed(ServerWorld& w, uint16_t uid, const client::Bytes& datagram) {
    w.server->dispatcher().onDatagram(datagram.data(), datagram.size(), ServerWorld::addrOf(uid));
}

std::filesystem::path dbOf(const TempDir& dir) { return dir.data() / "server_state.db"; }

// ---- the vault and the key -------------------------------------------------------------

TEST(PersistVault, KeyDependsOnEveryInputAndRegenerationReplacesTheVault) {
    // The directory is made by hand here because this test calls the key derivation directly,
    // without openStore. The file itself is left absent, so the first derivation has to generate
    // the vault.
    TempDir dir;
    std::filesystem::create_directories(dir.data());
    const auto vault = dir.data() / "vault.bin";
    auto capture = std::make_shared<CaptureHandler>();
    Logger log(capture);

    auto key = persist::deriveEncryptionKey(vault, "operator secret", log);
    ASSERT_TRUE(key.ok()) << key.error().text;
    const auto vaultBytes = fileBytes(vault);
    EXPECT_EQ(vaultBytes.size(), persist::kVaultSize);
    EXPECT_EQ(capture->find("Generating new Identity Vault...").size(), 1u);

    // The same three inputs give the same key; each other input another one.
    const std::string otherPepper(42, 'Q');
    // Deriving from the bytes read back from disk must match the key returned above, which shows
    // that the file holds the whole of the vault's contribution. The next two lines change one
    // input each, first the secret, then the pepper; the vault's own influence is shown further
    // down by regenerating it.
    EXPECT_EQ(*persist::deriveStorageKey(vaultBytes, persist::storagePepper(), "operator secret"), *key);
    EXPECT_NE(*persist::deriveStorageKey(vaultBytes, persist::storagePepper(), "another secret"), *key);
    EXPECT_NE(*persist::deriveStorageKey(vaultBytes, otherPepper, "operator secret"), *key);

    // Sealed under the first key and kept, so that the last check can show that the regenerated
    // vault leads to a key which no longer opens older records, even with the operator secret
    // unchanged.
    auto sealed = persist::sealRecord(*key, asBytes("stored"));
    ASSERT_TRUE(sealed.ok());
    auto fresh = persist::regenerateVaultAndKey(vault, "operator secret", log);
    ASSERT_TRUE(fresh.ok()) << fresh.error().text;
    EXPECT_EQ(capture->find("Regenerating Identity Vault due to critical error or request.").size(), 1u);
    EXPECT_EQ(capture->find("Generating new Identity Vault...").size(), 1u);  // the file existed
    EXPECT_NE(fileBytes(vault), vaultBytes);
    struct stat st {};
    ASSERT_EQ(::stat(vault.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others. It is checked after regeneration, so replacing an existing
    // vault must keep the mode tight too.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(persist::kVaultSize));
    EXPECT_FALSE(persist::openRecord(*fresh, *sealed).ok());
}

// Opening the store is enough to create the vault and derive the key; loadState comes later and
// only reads. The migration line must be absent, since a directory with no database has no old
// tables to convert.
TEST(PersistStore, FirstStartMakesTheVaultAndRestoresNothing) {
    TempDir dir;
    ServerWorld w;
    auto store = openStore(w, dir.data());
    struct stat st {};
    ASSERT_EQ(::stat((dir.data() / "vault.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(count(w, "Generating new Identity Vault..."), 1u);
    EXPECT_EQ(count(w, "Deriving master key using Argon2id..."), 1u);
    EXPECT_EQ(count(w, "Old database format detected. Migrating..."), 0u);

    store->loadState();
    EXPECT_EQ(count(w, "Performing sanity check on restored state..."), 1u);
    EXPECT_EQ(restoredCounts(w), "rooms=0 clients=0");
    // Metadata is empty as well: loading from an empty database must not write a save time or
    // check value, or the next start would take it for a saved state.
    for (const char* table : {"metadata", "rooms", "active_clients"})
        EXPECT_EQ(rowCount(dbOf(dir), table), 0) << table;
}

// ---- a save and a restart ------------------------------------------------------------------

TEST(PersistStore, RestartRestoresRoomsTokensInboxesListsAndClients) {
    TempDir dir;
    std::string roomUid, quietUid;
    std::chrono::system_clock::time_point created, expiry;
    {
        ServerWorld w;
        auto store = openStore(w, dir.data());
        auto room = w.makeRoom("alpha");
        room->PasswordHash = "$2b$10$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0";
        auto ann = w.addMember(room, 1, "ann", 2);
        auto bob = w.addMember(room, 2, "bob");
        // The creation time and the expiry are compared for exact equality after the restart, so
        // the stored form has to keep the clock's full precision. Rounding to seconds would fail
        // here.
        created = room->CreationTime;
        expiry = WallClock::now() + std::chrono::hours(1);
        {
            // The two tokens cover both shapes: one with an expiry and a use by a creator, and one
            // permanent with a default time point. The default one must come back as the default,
            // not as some converted date.
            room->putToken("invitation-hash", RoomToken{"abcdef...", expiry, false, 2});
            room->putToken("permanent-hash", RoomToken{"ghijkl...", {}, true, 0});
        }
        {
            auto inbox = w.inbox(room, 1);
            // The inbox is changed under its exclusive lock, as the deposit and the hash
            // assignment below both touch fields that other threads read under this mutex.
            std::unique_lock lock(inbox->inboxMutex);
            depositKey(*inbox, 2, "key-of-bob-for-ann");
            // A deliberately false hash: if the restore copied a stored hash instead of computing
            // it from the keys, the comparison with calculateInboxHash after the restart would
            // fail.
            inbox->Hash = "not the hash of the keys";
        }
        // Session state: ann's counter and window as traffic would leave them.
        ann->Session.OutboundSeq.store(41);
        // Leaving out 4 puts a gap into the window, so the test can tell a restored mask from one
        // rebuilt as all ones. The highest number is 5 and the mask has bits 0, 2, 3 and 4 set,
        // which is 11101 in binary.
        for (uint64_t s : {1, 2, 3, 5}) wire::verifyInboundSequence(ann->Session, s);
        roomUid = room->UID;
        // A room without members, needed to see the other branch of the empty timer after the
        // restart.
        quietUid = w.makeRoom("quiet")->UID;
        store->saveState();
    }

    ServerWorld w;
    auto store = openStore(w, dir.data());
    // The vault from the first run is reused. A new one would change the storage key and make
    // every saved row unreadable.
    EXPECT_EQ(count(w, "Generating new Identity Vault..."), 0u);
    store->loadState();
    EXPECT_EQ(restoredCounts(w), "rooms=2 clients=2");
    EXPECT_EQ(count(w, "CRITICAL: Encryption key mismatch. Vault, Pepper or ENV changed. Wiping database."), 0u);

    auto room = w.server->rooms().findByName("alpha");
    ASSERT_TRUE(room);
    EXPECT_EQ(room->UID, roomUid);
    EXPECT_EQ(room->CreationTime, created);
    EXPECT_EQ(room->PasswordHash, "$2b$10$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0");
    EXPECT_TRUE(room->IsEncrypted);
    {
        const TokenMap tokens = room->tokens();
        ASSERT_EQ(tokens.size(), 2u);
        const RoomToken& inv = tokens.at("invitation-hash");
        EXPECT_EQ(inv.Token, "abcdef...");
        EXPECT_EQ(inv.Expiry, expiry);
        EXPECT_FALSE(inv.IsPermanent);
        const RoomToken& perm = tokens.at("permanent-hash");
        EXPECT_EQ(perm.Token, "ghijkl...");
        EXPECT_EQ(perm.Expiry, std::chrono::system_clock::time_point{});
        EXPECT_TRUE(perm.IsPermanent);
    }
    {
        auto [list, hash] = room->listAndHash();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].uid, 1);
        EXPECT_EQ(list[0].username, "ann");
        EXPECT_EQ(list[0].publicKey, "PK-ann");
        EXPECT_EQ(list[0].role, 2);
        EXPECT_EQ(list[1].username, "bob");
        EXPECT_EQ(hash, calculateListHash(MemberList(list)));
        // Restoring a list as stored is not a change, so the version stays at 0. It rises only
        // when the sanity check has to remove somebody, as in the ghost test below.
        EXPECT_EQ(room->listVersion(), 0u);
        // A default time point means that the empty timer is not running. This room came back with
        // listed members, so it only carries the ordinary 5 second timeout for later.
        EXPECT_EQ(room->emptyTimer().since, MonoTime{});
        EXPECT_EQ(room->emptyTimer().timeout, std::chrono::seconds(5));
    }
    auto quiet = w.server->rooms().find(quietUid);
    ASSERT_TRUE(quiet);
    // A room restored without members has its timer started at once, with the longer grace of 120
    // seconds, so that it neither vanishes immediately nor stays for good.
    EXPECT_NE(quiet->emptyTimer().since, MonoTime{});
    EXPECT_EQ(quiet->emptyTimer().timeout, std::chrono::seconds(120));
    EXPECT_EQ(count(w, "A dedicated client list worker for the room has been launched"), 2u);

    // Inboxes: version and keys as stored, the hash computed from the keys.
    auto annInbox = w.inbox(room, 1);
    ASSERT_TRUE(annInbox);
    {
        std::shared_lock lock(annInbox->inboxMutex);
        EXPECT_EQ(annInbox->OwnerUID, 1);
        EXPECT_EQ(annInbox->Version, 1u);
        ASSERT_EQ(annInbox->EncryptedKeys.size(), 1u);
        EXPECT_EQ(annInbox->EncryptedKeys[0].fromUid, 2);
        EXPECT_EQ(annInbox->EncryptedKeys[0].encryptedKey, "key-of-bob-for-ann");
        EXPECT_EQ(annInbox->Hash, calculateInboxHash(annInbox->EncryptedKeys));
    }
    auto bobInbox = w.inbox(room, 2);
    ASSERT_TRUE(bobInbox);
    // Nobody deposited a key for bob, yet his inbox must exist after the restart and carry the
    // fixed hash of an empty one.
    EXPECT_EQ(bobInbox->Hash, kEmptyInboxHash);

    // Clients: registered under their UIDs, synchronised, session state and
    // public key kept, and the outbound counter a random jump of at least
    // 2^40 past the saved one.
    auto ann = w.server->clients().find(1);
    ASSERT_TRUE(ann);
    EXPECT_EQ(ann->Username, "ann");
    EXPECT_EQ(ann->RoomUID, roomUid);
    EXPECT_EQ(ann->RemoteAddr.load(), ServerWorld::addrOf(1));
    EXPECT_EQ(ann->Role.load(), 2);
    EXPECT_TRUE(ann->ListSynced.load());
    EXPECT_EQ(ann->PublicKey, "PK-ann");
    const auto annKey = ServerWorld::keyOf(1);
    EXPECT_EQ(ann->Session.SessionKey, std::vector<uint8_t>(annKey.begin(), annKey.end()));
    const auto seq = wire::sequenceState(ann->Session);
    EXPECT_GE(seq.OutboundSeq, 41u + (uint64_t{1} << 40));
    // The jump is 2^40 plus the microseconds since the save times 2^23 plus a draw below 2^43. For
    // the sum to reach 2^40 + 2^56 the save would have to be about 2^33 microseconds old, over two
    // hours, so a restart within one test stays well below the bound.
    EXPECT_LT(seq.OutboundSeq, 41u + (uint64_t{1} << 40) + (uint64_t{1} << 56));
    EXPECT_EQ(seq.LastInboundSeq, 5u);
    EXPECT_EQ(seq.InboundMask, 0b11101u);  // bit i: 5 - i was accepted (5, 3, 2, 1)
    EXPECT_TRUE(w.server->uids().isUsed(1));
    EXPECT_TRUE(w.server->uids().isUsed(2));
    // The client must point at the same member snapshot holder as its room, not at a copy, or
    // later list changes would not reach it.
    EXPECT_EQ(ann->RoomMembers, room->members);
    EXPECT_EQ(room->members->load()->members.size(), 2u);
}

// The two client sessions live outside the server blocks, so their keys and counters carry on
// across the restart just as real clients would, with no new handshake in between.
TEST(PersistStore, RestoredClientContinuesItsSessionWithoutAHandshake) {
    TempDir dir;
    client::ClientSession ann(ServerWorld::keyOf(1), 1);
    client::ClientSession bob(ServerWorld::keyOf(2), 2);
    client::Bytes oldHeartbeat;
    uint64_t annSaved = 0, bobSaved = 0;
    {
        ServerWorld w;
        auto store = openStore(w, dir.data());
        auto room = w.makeRoom("talk");
        auto annClient = w.addMember(room, 1, "ann");
        auto bobClient = w.addMember(room, 2, "bob");
        // Kept as sealed bytes, number 1 of ann's session, to be sent a second time after the
        // restart.
        oldHeartbeat = ann.seal(ptype::Heartbeat);
        feed(w, 1, oldHeartbeat);
        for (int i = 0; i < 2; ++i) feed(w, 1, ann.seal(ptype::Heartbeat));
        feed(w, 2, bob.seal(ptype::Heartbeat));
        // The acknowledgements are awaited before the save so that the stored counters and windows
        // include this traffic. Three heartbeats leave ann's inbound side at 3; one leaves bob's
        // outbound counter at 1.
        ASSERT_TRUE(w.waitReplies(1, [](const auto& r) { return ofType(r, ptype::HeartbeatAck).size() == 3; }));
        ASSERT_TRUE(w.waitReplies(2, [](const auto& r) { return ofType(r, ptype::HeartbeatAck).size() == 1; }));
        store->saveState();
        annSaved = annClient->Session.OutboundSeq.load();
        bobSaved = bobClient->Session.OutboundSeq.load();
    }
    ASSERT_GT(annSaved, 0u);

    ServerWorld w;
    auto store = openStore(w, dir.data());
    store->loadState();

    // A datagram of the old session inside the restored window is still a repeat.
    feed(w, 1, oldHeartbeat);
    ASSERT_TRUE(w.waitLog("Replay attack detected or packet too old"));
    auto replay = w.capture->find("Replay attack detected or packet too old");
    // Number 1 lies behind the restored last number 3 and its bit in the mask is set, so it is
    // refused. If the window were lost in the restart, this old datagram would be accepted as new.
    EXPECT_EQ(attr(replay[0], "seq"), "1");
    EXPECT_EQ(attr(replay[0], "lastSeq"), "3");

    // The next one is answered on the same session, past the saved counter
    // by the restore's jump.
    feed(w, 1, ann.seal(ptype::Heartbeat));
    ASSERT_TRUE(w.waitReplies(1, [](const auto& r) { return !ofType(r, ptype::HeartbeatAck).empty(); }));
    auto acks = ofType(w.repliesTo(1), ptype::HeartbeatAck);
    ASSERT_EQ(acks.size(), 1u);  // nothing for the repeat
    EXPECT_TRUE(acks[0].opened);
    EXPECT_GT(acks[0].seq, annSaved + (uint64_t{1} << 40));

    // Audio between the two restored members flows, sealed under the recipient's session.
    const std::vector<uint8_t> frame = {ptype::Audio, 0, 0, 'o', 'p', 'u', 's'};
    // The frame is the type byte, two bytes for the sender's UID left at zero, and the sound data.
    // The server fills in the UID from the session, so ann sees 0, 2 in front of the data. The
    // expected string is given its length of 6 because it begins with a zero byte.
    feed(w, 2, bob.sealRaw(frame));
    ASSERT_TRUE(w.waitReplies(1, [](const auto& r) { return !ofType(r, ptype::Audio).empty(); }));
    auto audio = ofType(w.repliesTo(1), ptype::Audio);
    EXPECT_EQ(audio[0].payload, std::string("\x00\x02opus", 6));  // the sender's UID stamped in
    // Acknowledgements and relayed audio draw from one outbound counter per recipient, so the
    // audio takes the number right after the heartbeat's answer. Two counters under one session
    // key would use the same number twice.
    EXPECT_EQ(audio[0].seq, acks[0].seq + 1);
    EXPECT_TRUE(ofType(w.repliesTo(2), ptype::Audio).empty());
    EXPECT_EQ(bobSaved, 1u);
}

// ---- what is discarded -----------------------------------------------------------------------

TEST(PersistStore, StateOlderThanTheMaximumAgeIsDiscarded) {
    TempDir dir;
    {
        ServerWorld w;
        auto store = openStore(w, dir.data());
        w.addMember(w.makeRoom("old"), 1, "ann");
        store->saveState();
    }
    // Loaded 16 minutes later; max_state_age 0 stands for 15 minutes.
    ServerWorld w;
    // 16 minutes is just past the 15 minute limit, so the state is discarded for its age alone:
    // the key is unchanged and all rows would still open.
    TestClock::advance(std::chrono::minutes(16));
    auto store = openStore(w, dir.data(), "", 0);
    store->loadState();
    EXPECT_EQ(count(w, "Stored state is too old, clearing database."), 1u);
    EXPECT_EQ(restoredCounts(w), "");
    EXPECT_EQ(w.server->rooms().count(), 0);
    EXPECT_EQ(w.server->clients().count(), 0);
    EXPECT_EQ(rowCount(dbOf(dir), "rooms"), 0);
    EXPECT_EQ(rowCount(dbOf(dir), "active_clients"), 0);
    // Only the room and client tables are emptied. The three metadata rows, last_save, save_time
    // and encryption_test, stay, unlike after a key mismatch, where the database starts afresh.
    EXPECT_EQ(rowCount(dbOf(dir), "metadata"), 3);
}

// The clear save time must be the sealed one: an edited one (made younger, or
// set far ahead so that it would never age out) makes the state count as too
// old, as does a sealed time moved in from another row.
TEST(PersistStore, AnEditedSaveTimeCountsAsTooOld) {
    // Each edit breaks the pair of times differently: the clear one no longer equals the sealed
    // one, the sealed one holds a value bound to another row, or it is missing. A missing sealed
    // time is accepted only with a database of the older unbound form; here the rows and check
    // value are still bound, so it counts against the state.
    const std::vector<std::pair<const char*, std::string>> edits = {
        {"clear time changed", "UPDATE metadata SET value = '" + persist::formatRfc3339(WallClock::now() + 30s) +
                                   "' WHERE key = 'last_save'"},
        {"sealed time replaced by the check value",
         "UPDATE metadata SET value = (SELECT value FROM metadata WHERE key = 'encryption_test') "
         "WHERE key = 'save_time'"},
        {"sealed time deleted", "DELETE FROM metadata WHERE key = 'save_time'"},
    };
    for (const auto& [name, sql] : edits) {
        SCOPED_TRACE(name);
        TempDir dir;
        {
            ServerWorld w;
            auto store = openStore(w, dir.data());
            w.addMember(w.makeRoom("old"), 1, "ann");
            ASSERT_TRUE(store->saveState());
        }
        // Run after the first world's block has ended, so the edit lands on the database as that
        // server left it.
        execSql(dbOf(dir), sql);
        ServerWorld w;
        auto store = openStore(w, dir.data());
        store->loadState();
        EXPECT_EQ(count(w, "Stored state is too old, clearing database."), 1u);
        EXPECT_EQ(w.server->clients().count(), 0);
    }
}

// Goes through four starts on one directory: save under the first secret, open under the second,
// open again under the second, then put the first pair of files back. The last start shows that a
// wrong secret costs no data, because vault and database are moved together.
TEST(PersistStore, ChangedMasterKeyMovesTheOldFilesAsideAndStartsAfresh) {
    TempDir dir;
    {
        ServerWorld w;
        auto store = openStore(w, dir.data(), "first secret");
        w.addMember(w.makeRoom("kept"), 1, "ann");
        store->saveState();
    }
    const auto firstVault = fileBytes(dir.data() / "vault.bin");
    std::filesystem::path movedVault, movedDb;
    {
        ServerWorld w;
        auto store = openStore(w, dir.data(), "second secret");
        store->loadState();
        EXPECT_EQ(count(w, "CRITICAL: Encryption key mismatch. Vault, Pepper or ENV changed. Wiping database."), 1u);
        EXPECT_EQ(count(w, "Regenerating Identity Vault due to critical error or request."), 1u);
        EXPECT_EQ(restoredCounts(w), "");
        EXPECT_EQ(w.server->rooms().count(), 0);
        EXPECT_EQ(w.server->clients().count(), 0);
        // Metadata must be empty too. A check value left from the old key would fail to open under
        // the new vault, and the next start would report another mismatch.
        for (const char* table : {"metadata", "rooms", "active_clients"}) {
            EXPECT_EQ(rowCount(dbOf(dir), table), 0) << table;
        }
        const auto secondVault = fileBytes(dir.data() / "vault.bin");
        EXPECT_EQ(secondVault.size(), persist::kVaultSize);
        EXPECT_NE(secondVault, firstVault);
        // The old vault and database are kept under names the log tells.
        auto moved = w.capture->find("The vault and database that no longer open were moved aside");
        ASSERT_EQ(moved.size(), 1u);
        movedVault = attr(moved[0], "vault");
        movedDb = attr(moved[0], "database");
        EXPECT_EQ(movedVault.parent_path(), dir.data());
        EXPECT_EQ(fileBytes(movedVault), firstVault);
        // The rows can be counted without any key because only the data column is sealed, so this
        // confirms that the moved file is the old database and not an empty one.
        EXPECT_EQ(rowCount(movedDb, "active_clients"), 1);
        // What is saved from now on is read under the new vault and the same secret.
        w.addMember(w.makeRoom("new"), 3, "cid");
        // Saving in the same run that found the mismatch has to work with the regenerated vault;
        // the next block proves it by restoring this room under the second secret.
        store->saveState();
    }
    {
        ServerWorld w;
        auto store = openStore(w, dir.data(), "second secret");
        store->loadState();
        EXPECT_EQ(count(w, "CRITICAL: Encryption key mismatch. Vault, Pepper or ENV changed. Wiping database."), 0u);
        EXPECT_EQ(restoredCounts(w), "rooms=1 clients=1");
        EXPECT_TRUE(w.server->rooms().findByName("new"));
    }
    // The mistyped secret is recoverable: the old files put back, with the
    // first secret, restore the first state.
    std::filesystem::rename(movedVault, dir.data() / "vault.bin");
    std::filesystem::remove(dbOf(dir));
    // SQLite finds its log and shared memory files by the database's name. Ones left by the new
    // database would be taken as belonging to the old file put in its place. When they are already
    // gone, remove simply returns false.
    std::filesystem::remove(dbOf(dir).string() + "-wal");
    std::filesystem::remove(dbOf(dir).string() + "-shm");
    std::filesystem::rename(movedDb, dbOf(dir));
    ServerWorld w;
    auto store = openStore(w, dir.data(), "first secret");
    store->loadState();
    EXPECT_EQ(restoredCounts(w), "rooms=1 clients=1");
    EXPECT_TRUE(w.server->rooms().findByName("kept"));
}

// A database that existed but holds no save (an empty file, or a run that
// ended before its first save) says so; a first start does not.
TEST(PersistStore, ADatabaseWithoutASaveSaysNothingWasRestored) {
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "empty file there" : "first start");
        TempDir dir;
        std::filesystem::create_directories(dir.data());
        // Creates a file of zero bytes, which SQLite opens as a valid database without tables. The
        // store must therefore decide whether a database existed before it opens it, since opening
        // creates the file.
        if (existed) std::ofstream(dbOf(dir)).flush();
        ServerWorld w;
        auto store = openStore(w, dir.data());
        store->loadState();
        EXPECT_EQ(count(w, "The stored state database holds no saved state: nothing restored"), existed ? 1u : 0u);
        EXPECT_EQ(restoredCounts(w), "rooms=0 clients=0");
    }
}

TEST(PersistStore, SanityCheckDropsListedMembersThatWereNotRestored) {
    TempDir dir;
    {
        ServerWorld w;
        auto store = openStore(w, dir.data());
        auto room = w.makeRoom("hall");
        w.addMember(room, 1, "ann", 2);
        w.addMember(room, 2, "bob");
        w.addMember(room, 3, "cid");
        // Takes cid out of the client table only. His entry in the room's list remains and is
        // saved with the room, which makes him a ghost at the next start.
        w.unregister(3);  // listed, but gone from the clients table
        auto ghosts = w.makeRoom("ghosts");
        w.addMember(ghosts, 4, "dan");
        w.unregister(4);
        // A client whose room is not stored.
        auto orphan = w.addMember(w.makeRoom("elsewhere"), 5, "eve");
        // Forgets all rooms and puts two back, so the save writes hall and ghosts but not eve's
        // room. The client table is untouched: ann, bob and eve are stored, hence rooms=2 and
        // clients=3 after the restart.
        w.dropRooms();
        w.server->rooms().insert(room);
        w.server->rooms().insert(ghosts);
        store->saveState();
    }
    ServerWorld w;
    auto store = openStore(w, dir.data());
    store->loadState();
    EXPECT_EQ(restoredCounts(w), "rooms=2 clients=3");

    auto warned = w.capture->find("Removing ghost user from room list during restart sanity check");
    ASSERT_EQ(warned.size(), 2u);
    std::set<std::string> seen;
    // Collected in a set because the order in which the rooms are checked doesn't matter here.
    for (const auto& r : warned) seen.insert(attr(r, "user") + "/" + attr(r, "uid") + "/" + attr(r, "room"));
    EXPECT_EQ(seen, (std::set<std::string>{"cid/3/hall", "dan/4/ghosts"}));

    auto hall = w.server->rooms().findByName("hall");
    ASSERT_TRUE(hall);
    {
        auto [list, hash] = hall->listAndHash();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[1].uid, 2);
        EXPECT_EQ(hash, calculateListHash(MemberList(list)));
        // Removing cid counts as a change of the list: the version goes from 0 to 1 and the hash
        // is computed anew. The empty timer stays unset because ann and bob remain.
        EXPECT_EQ(hall->listVersion(), 1u);
        EXPECT_EQ(hall->emptyTimer().since, MonoTime{});
    }
    // A room whose every listed member was a ghost is empty: it gets the grace of a room restored empty.
    auto emptied = w.server->rooms().findByName("ghosts");
    ASSERT_TRUE(emptied);
    EXPECT_EQ(emptied->listSize(), 0u);
    EXPECT_NE(emptied->emptyTimer().since, MonoTime{});
    EXPECT_EQ(emptied->emptyTimer().timeout, std::chrono::seconds(120));
    // The client of the missing room is restored all the same, in no room.
    auto eve = w.server->clients().find(5);
    ASSERT_TRUE(eve);
    // Eve keeps the UID of her lost room, but looking it up finds nothing, and her member pointer
    // is null. Code that handles such a client has to cope with both.
    EXPECT_FALSE(w.server->rooms().find(eve->RoomUID));
    EXPECT_EQ(eve->RoomMembers, nullptr);
}

TEST(PersistStore, ClientStillPendingAtTheSaveJoinsItsRoomsListAgain) {
    TempDir dir;
    {
        ServerWorld w;
        auto store = openStore(w, dir.data());
        auto room = w.makeRoom("hall");
        w.addMember(room, 1, "ann", 2);
        // Admitted but not yet in the list when the state was saved.
        w.addMember(room, 2, "bob");
        // Bob was added last, so dropping the last entry removes him from the list while his
        // client record stays, the reverse of a ghost.
        w.editList(*room, [](MemberList& l) { l.pop_back(); });
        store->saveState();
    }
    ServerWorld w;
    auto store = openStore(w, dir.data());
    store->loadState();
    auto bob = w.server->clients().find(2);
    ASSERT_TRUE(bob);
    auto room = w.server->rooms().find(bob->RoomUID);
    ASSERT_TRUE(room);
    EXPECT_EQ(count(w, "Restored client was not in its room's list: it joins the list again"), 1u);
    // The restored room's worker puts it into the list and synchronises it.
    ASSERT_TRUE(pollUntil([&] { return room->listSize() == 2; }));
    ASSERT_TRUE(w.waitReplies(2, [](const auto& r) { return !ofType(r, ptype::ListSyncFragment).empty(); }));
    // Bob has been sent the list but has not answered in this test, so he must not count as
    // synchronised yet. Ann was in the stored list and is restored as synchronised without a new
    // exchange.
    EXPECT_FALSE(bob->ListSynced.load());
    EXPECT_TRUE(w.server->clients().find(1)->ListSynced.load());
}

TEST(PersistStore, ClientWithAnUnreadableAddressIsNotRestored) {
    TempDir dir;
    {
        ServerWorld w;
        auto store = openStore(w, dir.data());
        auto room = w.makeRoom("hall");
        w.addMember(room, 1, "ann");
        w.addMember(room, 2, "bob")->RemoteAddr.store(UdpAddr{0x7f000001, 0});
        store->saveState();
    }
    ServerWorld w;
    auto store = openStore(w, dir.data());
    store->loadState();
    auto warned =
        w.capture->find("Stored client not restored: its address does not read as an IPv4 address and port");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(attr(warned[0], "uid"), "2");
    EXPECT_EQ(attr(warned[0], "address"), "127.0.0.1:0");
    EXPECT_FALSE(w.server->clients().find(2));
    EXPECT_FALSE(w.server->uids().isUsed(2));
    // Bob's UID is free again, but the stored list of the room still names him. The sanity check
    // removes that entry, so a refused client leaves no trace in the room.
    EXPECT_EQ(count(w, "Removing ghost user from room list during restart sanity check"), 1u);
    EXPECT_EQ(restoredCounts(w), "rooms=1 clients=1");
}

TEST(PersistStore, OldFormatTablesAreDroppedAndMadeAgain) {
    TempDir dir;
    std::filesystem::create_directories(dir.data());
    execSql(dbOf(dir),
            "CREATE TABLE rooms (uid TEXT PRIMARY KEY, data TEXT);"
            "CREATE TABLE active_clients (uid INTEGER PRIMARY KEY, room_uid TEXT, username TEXT);"
            "INSERT INTO rooms VALUES ('r1', '{}');"
            "INSERT INTO active_clients VALUES (1, 'r1', 'ann');");
    ServerWorld w;
    auto store = openStore(w, dir.data());
    // The migration happens while the store opens, before loadState. The old rows are dropped and
    // not converted: both tables have the new columns and no rows.
    EXPECT_EQ(count(w, "Old database format detected. Migrating..."), 1u);
    EXPECT_EQ(columnsOf(dbOf(dir), "rooms"), (std::vector<std::string>{"uid", "data_encrypted"}));
    EXPECT_EQ(columnsOf(dbOf(dir), "active_clients"),
              (std::vector<std::string>{"uid", "room_uid", "data_encrypted"}));
    EXPECT_EQ(rowCount(dbOf(dir), "rooms"), 0);
    EXPECT_EQ(rowCount(dbOf(dir), "active_clients"), 0);
    store->loadState();
    EXPECT_EQ(restoredCounts(w), "rooms=0 clients=0");
}

// ---- what the file shows ---------------------------------------------------------------------

TEST(PersistStore, NoNameTokenOrKeyAppearsInClearInTheDatabaseFiles) {
    TempDir dir;
    ServerWorld w;
    auto store = openStore(w, dir.data());
    auto room = w.makeRoom("Secret Room Name");
    room->PasswordHash = "$2b$10$SecretBcryptHashOfTheRoomPasswordXXXXXXXXXXXXXXXXXXXXXX";
    auto ann = w.addMember(room, 1, "alice-distinctive-user");
    client::Key32 key;
    // Gives 0x80, 0x83, 0x86 and so on: distinct bytes outside the ASCII range, so a match in the
    // file could hardly come from ordinary text.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + 3 * i);
    // Replaces the key that addMember gave her. Replies to ann are sealed under this one from here
    // on, which is why repliesTo is called below with the key passed in.
    ann->Session.SessionKey.assign(key.begin(), key.end());
    {
        auto inbox = w.inbox(room, 1);
        std::unique_lock lock(inbox->inboxMutex);
        depositKey(*inbox, 1, "EncryptedSenderKeyTextOfAlice");
    }
    // A share token: the request's save runs in the background through the store.
    const std::string body = R"({"transactionId":"req-1"})";
    w.server->tokens().handleShareTokenRequest(ServerWorld::as(ann),
                                               ServerWorld::inner(wire::PacketType::SHARE_TOKEN_REQUEST, body));
    ASSERT_TRUE(pollUntil([&] { return store->saveFigures().saves == 1; }));
    EXPECT_EQ(store->saveFigures().failures, 0u);
    std::string token;
    ASSERT_TRUE(pollUntil([&] {
        auto r = ofType(w.repliesTo(ServerWorld::addrOf(1), key), ptype::ShareTokenResponse);
        if (!r.empty()) token = jsonString(r[0].payload, "token");
        return !token.empty();
    }));
    // Makes sure that the room has really been written. Without a row, the searches below would
    // find nothing and prove nothing.
    ASSERT_EQ(rowCount(dbOf(dir), "rooms"), 1);

    std::string files = fileText(dbOf(dir));
    // Fresh commits can still sit in the write-ahead log and not in the main file, so both are
    // searched. If there is no log file, this adds an empty string.
    files += fileText(dbOf(dir).string() + "-wal");
    ASSERT_GT(files.size(), 0u);
    const std::string keyText(key.begin(), key.end());
    for (const std::string& secret :
         {std::string("alice-distinctive-user"), std::string("Secret Room Name"), room->PasswordHash, token,
          tokenDisplayForm(token), hashToken(token), std::string("EncryptedSenderKeyTextOfAlice"), keyText,
          crypto::base64Encode(std::span<const uint8_t>(key)), std::string(persist::storageCheckText())}) {
        EXPECT_EQ(files.find(secret), std::string::npos) << secret;
    }
    // What is meant to be there is: the room's UID names its row.
    EXPECT_NE(files.find(room->UID), std::string::npos);
}

// ---- background saves ---------------------------------------------------------------------------

TEST(PersistStore, BackgroundSavesRunOneAtATimeAndRequestsDuringOneMakeOneMore) {
    TempDir dir;
    ServerWorld w;
    auto store = openStore(w, dir.data());
    auto room = w.makeRoom("busy");
    {
        // The first save waits for this room's list lock; the callers do not.
        std::unique_lock hold(RoomLocksForTest::list(*room));
        // Must return although the lock is held: had the save run on this thread, it would wait
        // for a lock that the thread itself holds.
        store->saveStateAsync();
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!store->saving() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        ASSERT_TRUE(store->saving());
        // These 19 requests arrive while the first save is stuck on the lock. They fold into a
        // single following save, so 20 requests make 2 saves. One more save is needed because the
        // running one may already have passed data changed since.
        for (int i = 0; i < 19; ++i) store->saveStateAsync();
    }
    // Called only after the block has released the list lock. Waiting inside it would never end,
    // as the first save needs that lock to finish.
    store->waitForBackgroundSaves();
    EXPECT_EQ(count(w, "Server state saved successfully to SQLite"), 2u);
    const auto figures = store->saveFigures();
    EXPECT_EQ(figures.saves, 2u);
    EXPECT_EQ(figures.failures, 0u);
    EXPECT_GT(figures.lastDurationSeconds, 0);
    // A value this large shows seconds of the wall clock since the Unix epoch, not a clock that
    // starts with the process.
    EXPECT_GT(figures.lastSuccessUnixSeconds, 1.7e9);

    // A save whose transaction fails is counted as a failure, reported to
    // the caller, and leaves the time of the last success as it was.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(store->databasePath().c_str(), &other), SQLITE_OK);
    // Dropped through a second connection, behind the store's back, so the next save fails when it
    // writes its metadata.
    ASSERT_EQ(sqlite3_exec(other, "DROP TABLE metadata", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_FALSE(store->saveState());
    EXPECT_EQ(count(w, "Failed to write the save time and check value"), 1u);
    // The failed attempt counts in both figures: saves goes from 2 to 3 and failures from 0 to 1.
    // So saves is the number of attempts, and successes are the difference.
    EXPECT_EQ(store->saveFigures().saves, 3u);
    EXPECT_EQ(store->saveFigures().failures, 1u);
    EXPECT_EQ(store->saveFigures().lastSuccessUnixSeconds, figures.lastSuccessUnixSeconds);

    store->close();
    store->saveStateAsync();  // closed: nothing more is saved
    store->saveState();
    EXPECT_EQ(count(w, "Server state saved successfully to SQLite"), 2u);
    // Neither the background nor the direct call counts as an attempt once the store is closed, so
    // the figure stays at 3.
    EXPECT_EQ(store->saveFigures().saves, 3u);
}

}  // namespace
}  // namespace ostrel::test_support
