// One kind of callback of a client: records that a library thread pushes go through a queue
// and a PythonDispatcher of their own to the Python function set last. The dispatcher is made
// when a function is first set and kept until Stop.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PythonDispatcher.h"
#include "SlotQueue.h"

namespace VortanPython {

class CallbackChannel {
public:
    // `argument(record)` makes the callback's argument, with the GIL held; `what` names the
    // callback in the log line of an exception it raises.
    using Argument = std::function<pybind11::object(std::vector<uint8_t>& record)>;
    CallbackChannel(const char* threadName, size_t capacity, size_t slotBytes, std::string what, Argument argument);

    // On a library thread: queues a record while a function is set (see SlotQueue::Push).
    template <typename Write>
    void Push(Write&& write) {
        if (mPushing.load(std::memory_order_acquire)) mDispatcher->Queue().Push(write);
    }
    // With the GIL held: the function to call, None to stop. False, changing nothing, once
    // stopped.
    bool Set(pybind11::object callback);
    // Without the GIL: ends the thread (see PythonDispatcher::Stop); Set is refused from then on.
    void Stop();
    SlotQueue::Counts Counts() const;

private:
    void Deliver(std::vector<uint8_t>& record);

    const std::string mThreadName;
    const size_t mCapacity;
    const size_t mSlotBytes;
    const std::string mWhat;
    const Argument mArgument;
    std::atomic<bool> mPushing{false};
    pybind11::object mCallback;  // read and written with the GIL held
    mutable std::mutex mMutex;   // guards the making of mDispatcher, and mStopped
    std::unique_ptr<PythonDispatcher> mDispatcher;
    bool mStopped = false;
};

}  // namespace VortanPython
