/*
 * Gathers frames from the library's callback until another part of the tool takes them. Collect
 * updates the tally and then keeps nothing, the newest rigid bodies or the whole frame, as chosen
 * at construction. One mutex guards what Collect and the taking methods share.
 */
#include "FrameCollector.h"

#include <algorithm>
#include <limits>
#include <utility>

FrameCollector::FrameCollector(Keeps keeps) : mKeeps(keeps) {
    if (keeps == Keeps::EveryFrame) mKept.Reset(mRoom);
    if (keeps == Keeps::LatestBodies) mLatest.resize(MAX_RIGID_BODIES);
}

void FrameCollector::Attach(VortanClient& client) {
    // Set before the callback is registered, because Collect uses it for the first frame.
    mClient = &client;
    client.SetFrameReceivedCallback(&FrameCollector::Receive, this);
}

FrameCollector::Tally FrameCollector::TakeTally() {
    std::lock_guard<std::mutex> lock(mMutex);
    const Tally tally = mTally;
    mTally = Tally{};
    return tally;
}

void FrameCollector::TakeFrames(FrameBatch& into) {
    // Done before locking, so that any allocation does not hold up Collect; under the lock the
    // batches are merely swapped.
    into.Reset(mRoom);
    std::lock_guard<std::mutex> lock(mMutex);
    std::swap(into, mKept);
    // The larger room takes effect at the next call's Reset.
    if (mDroppedSinceTake) mRoom = mRoom.Doubled();
    mDroppedSinceTake = false;
}

void FrameCollector::LatestBodies(std::vector<sRigidBodyData>& into) {
    std::lock_guard<std::mutex> lock(mMutex);
    into.assign(mLatest.begin(), mLatest.begin() + mLatestCount);
}

void FrameCollector::Receive(sFrameOfMocapData* frame, void* context) {
    static_cast<FrameCollector*>(context)->Collect(*frame);
}

void FrameCollector::Collect(const sFrameOfMocapData& frame) {
    const uint64_t stamp =
        frame.CameraMidExposureTimestamp ? frame.CameraMidExposureTimestamp : frame.TransmitTimestamp;
    // The lowest double marks a frame without a timestamp, which then stays out of the latency
    // sum.
    const double age = stamp ? mClient->SecondsSinceHostTimestamp(stamp) : std::numeric_limits<double>::lowest();
    std::lock_guard<std::mutex> lock(mMutex);
    ++mTally.frames;
    // From 100 to 104 counts 3 lost; a repeated or lower number counts none. The 64-bit sums
    // cannot overflow.
    if (mHasLastNumber && int64_t(frame.iFrameNumber) > int64_t(mLastNumber) + 1) {
        mTally.lost += uint64_t(int64_t(frame.iFrameNumber) - int64_t(mLastNumber) - 1);
    }
    mLastNumber = frame.iFrameNumber;
    mHasLastNumber = true;
    if (age != std::numeric_limits<double>::lowest()) {
        mTally.latencySum += age;
        ++mTally.latencies;
    }
    switch (mKeeps) {
        case Keeps::Counts:
            break;
        case Keeps::LatestBodies:
            std::copy_n(frame.RigidBodies, frame.nRigidBodies, mLatest.begin());
            mLatestCount = frame.nRigidBodies;
            break;
        case Keeps::EveryFrame:
            if (!mKept.Append(frame)) {
                ++mTally.dropped;
                mDroppedSinceTake = true;
            }
            break;
    }
}
