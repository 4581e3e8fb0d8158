#pragma once
// Where the services ask for the state to be saved: after a token is issued or
// cleaned up, a room is deleted, and at shutdown. The state store implements it;
// until one is installed the server uses NoStateSaver, which saves nothing and
// reports nothing.
namespace ostrel {

class StateSaver {
public:
    virtual ~StateSaver() = default;
    // Saves the whole state now, on the calling thread.
    virtual void saveState() = 0;
    // Starts a save in the background and returns at once.
    virtual void saveStateAsync() = 0;
    // Waits for a save in progress; saves nothing afterwards. The server calls
    // it before it destroys the services a save reads.
    virtual void close() {}
};

class NoStateSaver final : public StateSaver {
public:
    void saveState() override {}
    void saveStateAsync() override {}
};

}  // namespace ostrel
