#pragma once

#include <atomic>
#include <mutex>
#include <thread>

// An application callback with its context. The application sets it while the listeners
// read it; a reader always gets a function and a context that were set together, without
// taking a lock on the frame path.
template <typename Function>
class CallbackSlot {
public:
    struct Pair {
        Function function = nullptr;
        void* context = nullptr;
    };

    void Set(Function function, void* context) {
        std::lock_guard<std::mutex> lock(mWriter);
        // An odd sequence tells readers that the pair is changing.
        const unsigned sequence = mSequence.fetch_add(1, std::memory_order_acq_rel) + 1;
        mFunction.store(function, std::memory_order_release);
        mContext.store(context, std::memory_order_release);
        mSequence.store(sequence + 1, std::memory_order_release);
    }

    // True while a function is set: one load, for the paths that mostly find none.
    bool IsSet() const { return mFunction.load(std::memory_order_relaxed) != nullptr; }

    Pair Get() const {
        for (;;) {
            const unsigned before = mSequence.load(std::memory_order_acquire);
            const Pair pair{mFunction.load(std::memory_order_acquire), mContext.load(std::memory_order_acquire)};
            if ((before & 1u) == 0 && mSequence.load(std::memory_order_acquire) == before) return pair;
            std::this_thread::yield();
        }
    }

private:
    std::mutex mWriter;
    std::atomic<unsigned> mSequence{0};
    std::atomic<Function> mFunction{nullptr};
    std::atomic<void*> mContext{nullptr};
};
