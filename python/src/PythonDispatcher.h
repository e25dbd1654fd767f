// A thread of the package that takes the records of its own queue and hands each to Python,
// holding the GIL only for that: the library's threads, which fill the queue, never wait for
// Python or for the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SlotQueue.h"

namespace VortanPython {

class PythonDispatcher {
public:
    // Runs with the GIL held. It reports the exceptions of the Python code it calls itself;
    // one that escapes it is handed to sys.unraisablehook and the thread goes on.
    using Deliver = std::function<void(std::vector<uint8_t>& record)>;

    // Starts the thread, named `threadName` (at most 15 characters), with a queue of
    // `capacity` records of `slotBytes` each.
    PythonDispatcher(const char* threadName, size_t capacity, size_t slotBytes, Deliver deliver);
    // Stops the thread; see Stop.
    ~PythonDispatcher();
    PythonDispatcher(const PythonDispatcher&) = delete;
    PythonDispatcher& operator=(const PythonDispatcher&) = delete;

    SlotQueue& Queue() { return mState->queue; }
    // Ends the thread once its delivery in progress returns, and joins it; records still
    // queued are not delivered. The calling thread must not hold the GIL. On the thread itself
    // (a delivery that drops the last reference to its owner) it is not joined but ends by
    // itself when that delivery returns, delivering nothing more.
    void Stop();
    bool IsDispatcherThread() const { return std::this_thread::get_id() == mThread.get_id(); }

private:
    // What the thread uses, kept alive by the thread itself too.
    struct State {
        State(const char* threadName, size_t capacity, size_t slotBytes, Deliver deliver)
            : name(threadName), queue(capacity, slotBytes), deliver(std::move(deliver)) {}
        const std::string name;
        SlotQueue queue;
        const Deliver deliver;
        std::atomic<bool> stop{false};
    };

    static void Run(const std::shared_ptr<State>& state);

    const std::shared_ptr<State> mState;
    std::thread mThread;
};

}  // namespace VortanPython
