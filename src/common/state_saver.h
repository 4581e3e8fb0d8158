#pragma once
// Where the services ask for the state to be saved: after a token is issued or
// cleaned up, a room is deleted, periodically, and at shutdown. The state
// store implements it; until one is installed the server uses NoStateSaver,
// which saves nothing and reports success.
#include <cstdint>
#include <functional>

namespace ostrel {

// What the saves so far came to: how many ran and failed, and the last one's
// duration, the wall-clock time of its end when it succeeded, and the rows and
// sealed bytes it wrote.
struct SaveFigures {
    uint64_t saves = 0;
    uint64_t failures = 0;
    double lastDurationSeconds = 0;
    double lastSuccessUnixSeconds = 0;  // 0 before the first successful save
    uint64_t lastRowsWritten = 0;
    uint64_t lastBytesWritten = 0;
    bool lastWasFull = false;
};

class StateSaver {
public:
    virtual ~StateSaver() = default;
    // Saves the state now, on the calling thread; true when it was committed.
    virtual bool saveState() = 0;
    // Starts a save in the background and returns at once.
    virtual void saveStateAsync() = 0;
    // The same; done(committed) runs on the saving thread once a save that
    // began after this call has ended. It is dropped, never run, when the
    // saver closes first.
    virtual void saveStateAsync(std::function<void(bool committed)> done) = 0;
    // Waits for a save in progress; saves nothing afterwards. The server calls
    // it before it destroys the services a save reads.
    virtual void close() {}
    // The figures of the saves so far; all zero for a saver that writes nothing.
    virtual SaveFigures saveFigures() const { return {}; }
};

class NoStateSaver final : public StateSaver {
public:
    bool saveState() override { return true; }
    void saveStateAsync() override {}
    void saveStateAsync(std::function<void(bool)> done) override { done(true); }
};

}  // namespace ostrel
