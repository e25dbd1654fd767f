#include "LatestFrameQueue.h"

#include <cerrno>

namespace VortanBridge {

LatestFrameQueue::LatestFrameQueue() { sem_init(&mWake, 0, 0); }

LatestFrameQueue::~LatestFrameQueue() { sem_destroy(&mWake); }

void LatestFrameQueue::Publish() noexcept {
    const uint8_t previous = mMiddle.exchange(uint8_t(mBack | kFresh), std::memory_order_acq_rel);
    mBack = previous & kIndex;
    if (previous & kFresh) {
        mDropped.fetch_add(1, std::memory_order_relaxed);
    } else {
        sem_post(&mWake);
    }
}

const FrameSnapshot* LatestFrameQueue::Take() noexcept {
    // A post may stand for a frame already taken without waiting: the wait then ends at once
    // and finds nothing new, which the caller sees as a wake.
    if (!(mMiddle.load(std::memory_order_acquire) & kFresh)) {
        while (sem_wait(&mWake) != 0 && errno == EINTR) {
        }
        if (!(mMiddle.load(std::memory_order_acquire) & kFresh)) return nullptr;
    }
    mFront = mMiddle.exchange(mFront, std::memory_order_acq_rel) & kIndex;
    return &mSlots[mFront];
}

void LatestFrameQueue::Wake() noexcept { sem_post(&mWake); }

}  // namespace VortanBridge
