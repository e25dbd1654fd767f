/*
 * Implements the taking side of a ring of fixed slots. The queued records occupy mQueued slots
 * from mHead on, wrapping at the end, and the mutex guards both together with the counters. Takers
 * copy a record out under the lock, because a push may reuse its slot as soon as the lock is free.
 */
#include "SlotQueue.h"

#include <stdexcept>

namespace VortanPython {

namespace {

size_t CheckedCapacity(size_t capacity) {
    // Runs in the first initializer, before the block is allocated; a capacity of 0 would make the
    // modulo in Push divide by zero.
    if (capacity == 0) throw std::invalid_argument("a queue needs at least one slot");
    return capacity;
}

}  // namespace

// Default-initialised: the pages of the block are only touched by the records written.
SlotQueue::SlotQueue(size_t capacity, size_t slotBytes)
    : mCapacity(CheckedCapacity(capacity)),
      mSlotBytes(slotBytes),
      mBlock(new uint8_t[capacity * slotBytes]),
      mSizes(capacity, 0) {
    mCounts.capacity = capacity;
}

void SlotQueue::CopyOut(size_t slot, std::vector<uint8_t>& record) const {
    const uint8_t* bytes = mBlock.get() + slot * mSlotBytes;
    record.assign(bytes, bytes + mSizes[slot]);
}

bool SlotQueue::WaitLocked(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds wait) {
    mArrived.wait_for(lock, wait, [this] { return mQueued > 0 || mClosed; });
    // Tests the records and not the wake reason, so a closed queue still yields what it holds.
    return mQueued > 0;
}

bool SlotQueue::WaitQueued(std::chrono::nanoseconds wait) {
    std::unique_lock<std::mutex> lock(mMutex);
    return WaitLocked(lock, wait);
}

bool SlotQueue::TakeOldest(std::vector<uint8_t>& record, std::chrono::nanoseconds wait) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!WaitLocked(lock, wait)) return false;
    CopyOut(mHead, record);
    mHead = Next(mHead);
    --mQueued;
    ++mCounts.taken;
    return true;
}

bool SlotQueue::TakeNewest(std::vector<uint8_t>& record) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mQueued == 0) return false;
    // With 4 slots, head 3 and 2 queued, the newest is in slot (3 + 2 - 1) % 4 = 0; one record is
    // skipped and the head moves to 1.
    CopyOut((mHead + mQueued - 1) % mCapacity, record);
    mCounts.skipped += mQueued - 1;
    ++mCounts.taken;
    mHead = (mHead + mQueued) % mCapacity;
    mQueued = 0;
    return true;
}

void SlotQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
    }
    mArrived.notify_all();
}

SlotQueue::Counts SlotQueue::GetCounts() const {
    std::lock_guard<std::mutex> lock(mMutex);
    Counts counts = mCounts;
    counts.queued = mQueued;
    return counts;
}

}  // namespace VortanPython
