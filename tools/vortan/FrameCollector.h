// What the tool keeps of each frame. The frame callback runs on a library thread and only
// copies under a short lock into room made beforehand; the main thread prints and writes.
#pragma once

#include <Vortan.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "FrameBatch.h"

class FrameCollector {
public:
    // Since the previous TakeTally.
    struct Tally {
        uint64_t frames = 0;
        uint64_t lost = 0;     // gaps in the frame numbers
        uint64_t dropped = 0;  // frames that found no room: the main thread fell behind
        double latencySum = 0;
        uint64_t latencies = 0;  // frames whose latency is known
    };

    enum class Keeps {
        Counts,        // only the tally
        LatestBodies,  // and the rigid bodies of the latest frame, for LatestBodies
        EveryFrame,    // and every frame, for TakeFrames
    };

    explicit FrameCollector(Keeps keeps);

    // Delivers the client's frames here until the client disconnects, which must come
    // before this collector goes.
    void Attach(VortanClient& client);

    Tally TakeTally();

    // Swaps the frames kept into `into`, whose arrays, emptied, take their place; more room
    // is made for the next ones when some found none.
    void TakeFrames(FrameBatch& into);

    // The rigid bodies of the latest frame, copied into `into`.
    void LatestBodies(std::vector<sRigidBodyData>& into);

private:
    static void Receive(sFrameOfMocapData* frame, void* context);
    void Collect(const sFrameOfMocapData& frame);

    const Keeps mKeeps;
    const VortanClient* mClient = nullptr;
    FrameBatch::Room mRoom;  // main thread only
    std::mutex mMutex;       // guards everything below
    Tally mTally;
    bool mDroppedSinceTake = false;
    bool mHasLastNumber = false;
    int32_t mLastNumber = 0;
    FrameBatch mKept;
    std::vector<sRigidBodyData> mLatest;
    int32_t mLatestCount = 0;
};
