#include "FrameCollector.h"

#include <algorithm>
#include <limits>
#include <utility>

FrameCollector::FrameCollector(bool queueFrames) : mQueueFrames(queueFrames) {
    if (queueFrames) {
        Reserve(mQueue);
    } else {
        mLatest.resize(MAX_RIGID_BODIES);
    }
}

void FrameCollector::Attach(VortanClient& client) {
    mClient = &client;
    client.SetFrameReceivedCallback(&FrameCollector::Receive, this);
}

FrameCollector::Tally FrameCollector::TakeTally() {
    std::lock_guard<std::mutex> lock(mMutex);
    const Tally tally = mTally;
    mTally = Tally{};
    return tally;
}

void FrameCollector::TakeFrames(Frames& into) {
    into.frames.clear();
    into.bodies.clear();
    Reserve(into);
    std::lock_guard<std::mutex> lock(mMutex);
    std::swap(into, mQueue);
}

void FrameCollector::LatestBodies(std::vector<sRigidBodyData>& into) {
    std::lock_guard<std::mutex> lock(mMutex);
    into.assign(mLatest.begin(), mLatest.begin() + mLatestCount);
}

void FrameCollector::Reserve(Frames& frames) {
    // Several seconds of a busy stream: the callback allocates only past them.
    frames.frames.reserve(4096);
    frames.bodies.reserve(4 * MAX_RIGID_BODIES);
}

void FrameCollector::Receive(sFrameOfMocapData* frame, void* context) {
    static_cast<FrameCollector*>(context)->Collect(*frame);
}

void FrameCollector::Collect(const sFrameOfMocapData& frame) {
    const uint64_t stamp =
        frame.CameraMidExposureTimestamp ? frame.CameraMidExposureTimestamp : frame.TransmitTimestamp;
    const double age = stamp ? mClient->SecondsSinceHostTimestamp(stamp) : std::numeric_limits<double>::lowest();
    std::lock_guard<std::mutex> lock(mMutex);
    ++mTally.frames;
    if (mHasLastNumber && int64_t(frame.iFrameNumber) > int64_t(mLastNumber) + 1) {
        mTally.lost += uint64_t(int64_t(frame.iFrameNumber) - int64_t(mLastNumber) - 1);
    }
    mLastNumber = frame.iFrameNumber;
    mHasLastNumber = true;
    if (age != std::numeric_limits<double>::lowest()) {
        mTally.latencySum += age;
        ++mTally.latencies;
    }
    if (!mQueueFrames) {
        std::copy_n(frame.RigidBodies, frame.nRigidBodies, mLatest.begin());
        mLatestCount = frame.nRigidBodies;
        return;
    }
    mQueue.frames.push_back({frame.iFrameNumber, frame.fFrameTimestamp, mQueue.bodies.size(), frame.nRigidBodies});
    mQueue.bodies.insert(mQueue.bodies.end(), frame.RigidBodies, frame.RigidBodies + frame.nRigidBodies);
}
