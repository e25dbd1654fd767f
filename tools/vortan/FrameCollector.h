// What the tool keeps of each frame. The frame callback runs on a library thread and only
// copies under a short lock into buffers made beforehand; the main thread prints and writes.
#pragma once

#include <Vortan.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class FrameCollector {
public:
    struct Frame {
        int32_t number;
        double timestamp;
        size_t firstBody;  // in Frames::bodies
        int32_t bodies;
    };
    // Frames with their rigid bodies, in arrival order.
    struct Frames {
        std::vector<Frame> frames;
        std::vector<sRigidBodyData> bodies;
    };
    // Since the previous TakeTally.
    struct Tally {
        uint64_t frames = 0;
        uint64_t lost = 0;
        double latencySum = 0;
        uint64_t latencies = 0;  // frames whose latency is known
    };

    // With `queueFrames` every frame is kept for TakeFrames; otherwise only the latest
    // frame's rigid bodies, for LatestBodies.
    explicit FrameCollector(bool queueFrames);

    // Delivers the client's frames here until the client disconnects, which must come
    // before this collector goes.
    void Attach(VortanClient& client);

    Tally TakeTally();

    // Swaps the queued frames into `into`, whose buffers, emptied, take their place.
    void TakeFrames(Frames& into);

    // The rigid bodies of the latest frame, copied into `into`.
    void LatestBodies(std::vector<sRigidBodyData>& into);

private:
    static void Reserve(Frames& frames);
    static void Receive(sFrameOfMocapData* frame, void* context);
    void Collect(const sFrameOfMocapData& frame);

    const bool mQueueFrames;
    const VortanClient* mClient = nullptr;
    std::mutex mMutex;  // guards everything below
    Tally mTally;
    bool mHasLastNumber = false;
    int32_t mLastNumber = 0;
    Frames mQueue;
    std::vector<sRigidBodyData> mLatest;
    int32_t mLatestCount = 0;
};
