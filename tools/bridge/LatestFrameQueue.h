// A queue of one frame between the listener thread and a publishing thread, where the latest
// frame wins: three snapshots that the two threads trade through one atomic index, so that
// offering a frame never waits for the consumer and never allocates. A frame replaced before
// the consumer took it counts as dropped.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "FrameSnapshot.h"

namespace VortanBridge {

class LatestFrameQueue {
public:
    LatestFrameQueue();
    ~LatestFrameQueue();
    LatestFrameQueue(const LatestFrameQueue&) = delete;
    LatestFrameQueue& operator=(const LatestFrameQueue&) = delete;

    // The producer fills Back(), then publishes it. One producer thread at a time.
    FrameSnapshot& Back() { return mSlots[mBack]; }
    void Publish() noexcept;

    // The consumer waits for a frame newer than the last one it took, and owns it until its
    // next Take; null when Wake came first. One consumer thread.
    const FrameSnapshot* Take() noexcept;
    // Ends the consumer's wait, from any thread.
    void Wake() noexcept;

    uint64_t Dropped() const { return mDropped.load(std::memory_order_relaxed); }

private:
    static constexpr uint8_t kIndex = 3;
    static constexpr uint8_t kFresh = 4;  // the middle slot holds a frame not taken yet

    FrameSnapshot mSlots[3];
    std::atomic<uint8_t> mMiddle{1};
    uint8_t mBack = 0;   // the producer's slot
    uint8_t mFront = 2;  // the consumer's slot
    std::atomic<uint64_t> mDropped{0};
    sem_t mWake;  // posted when the middle slot turns fresh, and by Wake
};

}  // namespace VortanBridge
