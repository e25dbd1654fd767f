// The publishing side of one output: its latest-frame queue, filled on the client's listener
// thread, and the thread that empties it into the output ("Bridge dds", "Bridge mqtt"), so
// that no output can stall the client. FrameFanout is the client's frame callback that feeds every worker.
#pragma once

#include <Vortan.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FrameOutput.h"
#include "LatestFrameQueue.h"

namespace VortanBridge {

class OutputWorker {
public:
    struct Counts {
        uint64_t published = 0;  // frames that went out
        uint64_t dropped = 0;    // replaced in the queue by a newer frame before they went out
        uint64_t unsent = 0;     // taken from the queue but refused by the output
    };

    // `clock` turns the server's stamps into local time; `maxRate` (per second, 0: no limit)
    // thins the frames published. The thread starts here.
    OutputWorker(std::unique_ptr<FrameOutput> output, const VortanClient& clock, double maxRate);
    // Stops and joins the thread; the client must no longer offer frames.
    ~OutputWorker();
    OutputWorker(const OutputWorker&) = delete;
    OutputWorker& operator=(const OutputWorker&) = delete;

    // Listener thread: never waits, never allocates.
    void Offer(const sFrameOfMocapData& frame, uint64_t arrivalNanoseconds) noexcept;
    // Published by the thread before the next frame, and named the frames' bodies from then on.
    void SetDescriptions(std::shared_ptr<const BridgeDescriptions> descriptions);

    const char* Name() const { return mOutput->Name(); }
    Counts Totals() const;
    std::string State() const { return mOutput->State(); }

private:
    void Run();
    FrameStamp StampOf(const FrameSnapshot& frame) const;
    bool Publish(const FrameSnapshot& frame) noexcept;
    void TakeDescriptions() noexcept;

    const std::unique_ptr<FrameOutput> mOutput;
    const VortanClient& mClock;
    const std::chrono::nanoseconds mMinInterval;
    LatestFrameQueue mQueue;
    std::atomic<uint64_t> mPublished{0};
    std::atomic<uint64_t> mUnsent{0};
    std::atomic<bool> mStop{false};

    std::mutex mDescriptionsMutex;  // guards mNewDescriptions
    std::shared_ptr<const BridgeDescriptions> mNewDescriptions;

    // The thread's own.
    NameTable mNames;
    uint64_t mLastPublished = 0;

    std::thread mThread;  // last: starts once everything above exists
};

// The client's frame callback: stamps each frame's arrival and offers it to every worker.
class FrameFanout {
public:
    explicit FrameFanout(std::vector<OutputWorker*> workers) : mWorkers(std::move(workers)) {}

    void Attach(VortanClient& client) { client.SetFrameReceivedCallback(&FrameFanout::OnFrame, this); }
    void Offer(const sFrameOfMocapData& frame) noexcept;
    static void OnFrame(sFrameOfMocapData* frame, void* context);

    uint64_t Frames() const { return mFrames.load(std::memory_order_relaxed); }

private:
    const std::vector<OutputWorker*> mWorkers;
    std::atomic<uint64_t> mFrames{0};
};

// The local wall clock, in nanoseconds since the Unix epoch.
uint64_t WallNanoseconds();

}  // namespace VortanBridge
