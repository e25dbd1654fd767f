// A background thread that waits for datagrams on a set of sockets and hands each readable
// socket to its handler, until it is stopped. The client cores run their channels on it and
// discovery its broadcast sockets.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "threads/WakeEvent.h"

namespace VortanThreads {

class Listener {
public:
    struct Loop {
        // Names the owner in the line of a thread that cannot start: "[Client]", for instance.
        const char* owner = "[Client]";
        // Watched for reading; a negative descriptor is passed over.
        std::vector<int> sockets;
        // The longest single wait, so that `pass` runs at least this often.
        std::chrono::milliseconds wait{100};
        // Runs first on the new thread (its name, its marks).
        std::function<void()> begin;
        // Runs for each socket the wait found readable (or in error), by its index.
        std::function<void(size_t socket)> readable;
        // Runs after every wait, readable or not.
        std::function<void()> pass;
    };

    Listener() = default;
    ~Listener() { Stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Stops the listener it ran before, then runs `loop` on a new thread. False, logged, when
    // the system cannot start a thread.
    bool Start(Loop loop);
    // Asks the thread to stop, wakes it out of its wait and joins it; nothing when none runs.
    // Not on the listener's own thread.
    void Stop();
    bool Running() const { return mThread.joinable(); }

private:
    void Run(const Loop& loop, std::vector<pollfd>& watched);

    std::thread mThread;
    std::atomic<bool> mStop{false};
    WakeEvent mWake;
};

}  // namespace VortanThreads
