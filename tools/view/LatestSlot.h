// The newest of a stream of values, handed from one writer thread to one reader thread
// without a lock and without a wait on either side: three buffers, of which the writer owns
// one, the reader one, and the third holds the newest finished value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

template <typename Value>
class LatestSlot {
public:
    // The three buffers are made here, once: writing and reading allocate nothing.
    LatestSlot() : mBuffers(new Value[3]) {}

    // The writer's buffer, to fill before Publish.
    Value& Back() { return mBuffers[mBack]; }

    // Makes the writer's buffer the newest value; the writer gets the oldest one back.
    void Publish() { mBack = mMiddle.exchange(mBack | kFresh, std::memory_order_acq_rel) & kIndex; }

    // The newest value published since the last call, or null when there is none. It stays
    // the reader's until the next call.
    const Value* TakeNewest() {
        if (!(mMiddle.load(std::memory_order_acquire) & kFresh)) return nullptr;
        mFront = mMiddle.exchange(mFront, std::memory_order_acq_rel) & kIndex;
        return &mBuffers[mFront];
    }

private:
    static constexpr uint8_t kIndex = 3;
    static constexpr uint8_t kFresh = 4;

    std::unique_ptr<Value[]> mBuffers;
    uint8_t mBack = 0;                // the writer's
    std::atomic<uint8_t> mMiddle{1};  // the newest finished buffer, with kFresh until it is taken
    uint8_t mFront = 2;               // the reader's
};
