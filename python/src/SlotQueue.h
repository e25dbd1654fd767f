// A bounded queue of byte records for handing data from the library's threads to Python.
// Its slots are made once, beforehand: pushing never allocates, and a full queue drops its
// oldest record for the new one, so the thread that pushes never waits for the one that
// takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace VortanPython {

class SlotQueue {
public:
    struct Counts {
        size_t capacity = 0;
        size_t queued = 0;
        uint64_t pushed = 0;   // records that entered the queue
        uint64_t taken = 0;    // records handed out
        uint64_t dropped = 0;  // oldest records pushed out by newer ones
        uint64_t skipped = 0;  // older records passed over by TakeNewest
        uint64_t refused = 0;  // records that did not fit a slot or could not be written
    };

    // `capacity` slots of `slotBytes` each, reserved but untouched until written.
    SlotQueue(size_t capacity, size_t slotBytes);
    SlotQueue(const SlotQueue&) = delete;
    SlotQueue& operator=(const SlotQueue&) = delete;

    size_t SlotBytes() const { return mSlotBytes; }

    // `write(bytes, slotBytes)` writes one record into a slot and returns its size, or
    // returns 0, having written nothing, when the record does not fit. It runs under the
    // queue's lock, so it must be short and never wait. In a full queue the slot written is
    // the oldest record's, which the new one then replaces.
    template <typename Write>
    void Push(Write&& write) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const size_t slot = (mHead + mQueued) % mCapacity;
            const size_t size = write(mBlock.get() + slot * mSlotBytes, mSlotBytes);
            if (size == 0 || size > mSlotBytes) {
                ++mCounts.refused;
                return;
            }
            mSizes[slot] = size;
            ++mCounts.pushed;
            if (mQueued == mCapacity) {
                mHead = Next(mHead);
                ++mCounts.dropped;
            } else {
                ++mQueued;
            }
        }
        mArrived.notify_one();
    }

    // Copies the oldest record into `record`, waiting up to `wait` for one; false when none
    // came or the queue was closed.
    bool TakeOldest(std::vector<uint8_t>& record, std::chrono::nanoseconds wait);
    // Whether a record is queued, waiting up to `wait` for one without taking it.
    bool WaitQueued(std::chrono::nanoseconds wait);
    // Copies the newest record into `record` and passes over the older ones; never waits.
    bool TakeNewest(std::vector<uint8_t>& record);
    // Wakes every waiter, now and later; records still queued can be taken.
    void Close();

    Counts GetCounts() const;

private:
    size_t Next(size_t slot) const { return slot + 1 == mCapacity ? 0 : slot + 1; }
    bool WaitLocked(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds wait);
    void CopyOut(size_t slot, std::vector<uint8_t>& record) const;

    const size_t mCapacity;
    const size_t mSlotBytes;
    const std::unique_ptr<uint8_t[]> mBlock;  // capacity × slotBytes
    std::vector<size_t> mSizes;               // record size per slot

    mutable std::mutex mMutex;  // guards everything below
    std::condition_variable mArrived;
    size_t mHead = 0;  // the oldest record
    size_t mQueued = 0;
    bool mClosed = false;
    Counts mCounts;
};

}  // namespace VortanPython
