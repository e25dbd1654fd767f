/*
 * Carries records from library threads to one Python function. Set makes the dispatcher when the
 * first function arrives and then opens mPushing, the flag that admits records; Deliver turns a
 * record into the callback's argument and calls the function. Stop closes the channel for good.
 * Library threads read mPushing without mMutex, so it must open after mDispatcher exists.
 */
#include "CallbackChannel.h"

#include <utility>

namespace py = pybind11;

namespace VortanPython {

CallbackChannel::CallbackChannel(const char* threadName, size_t capacity, size_t slotBytes, std::string what,
                                 Argument argument)
    : mThreadName(threadName),
      mCapacity(capacity),
      mSlotBytes(slotBytes),
      mWhat(std::move(what)),
      mArgument(std::move(argument)) {}

bool CallbackChannel::Set(py::object callback) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) return false;
    mPushing = false;
    mCallback = std::move(callback);
    if (mCallback.is_none()) return true;
    if (!mDispatcher) {
        mDispatcher = std::make_unique<PythonDispatcher>(mThreadName.c_str(), mCapacity, mSlotBytes,
                                                         [this](std::vector<uint8_t>& record) { Deliver(record); });
    }
    // Pairs with the acquire load in Push: a thread that sees true also sees the finished
    // mDispatcher.
    mPushing.store(true, std::memory_order_release);
    return true;
}

void CallbackChannel::Stop() {
    PythonDispatcher* dispatcher = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopped = true;
        mPushing = false;
        dispatcher = mDispatcher.get();  // no longer changes once stopped
    }
    // Outside mMutex, so that Set and Counts need not wait for the lock while the thread ends.
    if (dispatcher) dispatcher->Stop();
}

SlotQueue::Counts CallbackChannel::Counts() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDispatcher ? mDispatcher->Queue().GetCounts() : SlotQueue::Counts{};
}

void CallbackChannel::Deliver(std::vector<uint8_t>& record) {
    if (!mPushing || !mCallback || mCallback.is_none()) return;
    const py::object callback = mCallback;  // kept, should the callback replace itself
    const py::object argument = mArgument(record);
    try {
        callback(argument);
    } catch (py::error_already_set& failure) {
        py::module_::import("vortan._logging").attr("callback_failed")(mWhat, failure.value());
    }
}

}  // namespace VortanPython
