/*
 * Carries frames from the client's callback to one output, on a thread that belongs to that
 * output. FrameFanout stamps a frame's arrival once and offers it to its workers; a worker copies
 * it into its queue, and Run takes it out, thins by rate and publishes. Descriptions travel
 * separately, through a mutex-guarded pointer that the thread swaps out, so only that thread
 * touches the name table.
 */
#include "OutputWorker.h"

#include <pthread.h>

#include <cmath>
#include <limits>

namespace VortanBridge {

uint64_t WallNanoseconds() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A maxRate of 50 gives 1e9 / 50 = 20,000,000 ns between frames; zero or a negative rate gives 0,
// which Run reads as no limit.
OutputWorker::OutputWorker(std::unique_ptr<FrameOutput> output, const VortanClient& clock, double maxRate)
    : mOutput(std::move(output)),
      mClock(clock),
      mMinInterval(maxRate > 0 ? std::chrono::nanoseconds(int64_t(1e9 / maxRate)) : std::chrono::nanoseconds(0)),
      mThread(&OutputWorker::Run, this) {}

OutputWorker::~OutputWorker() {
    // The flag is set before the wake, so that the thread finds it set once woken and the join can
    // end.
    mStop = true;
    mQueue.Wake();
    mThread.join();
}

void OutputWorker::Offer(const sFrameOfMocapData& frame, uint64_t arrivalNanoseconds) noexcept {
    mQueue.Back().Fill(frame, arrivalNanoseconds);
    mQueue.Publish();
}

void OutputWorker::SetDescriptions(std::shared_ptr<const BridgeDescriptions> descriptions) {
    {
        std::lock_guard<std::mutex> lock(mDescriptionsMutex);
        mNewDescriptions = std::move(descriptions);
    }
    // Lets the descriptions go out even while no frame arrives.
    mQueue.Wake();
}

OutputWorker::Counts OutputWorker::Totals() const {
    return {mPublished.load(std::memory_order_relaxed), mQueue.Dropped(), mUnsent.load(std::memory_order_relaxed)};
}

void OutputWorker::Run() {
    pthread_setname_np(pthread_self(), (std::string("Bridge ") + mOutput->Name()).c_str());
    while (!mStop) {
        const FrameSnapshot* frame = mQueue.Take();
        // Comes before the null check because a wake may bring descriptions and no frame.
        TakeDescriptions();
        if (!frame || mStop) continue;
        // Unsigned, so this wraps when the wall clock was set back; the >= test then lets the
        // frame through. At 50 per second, a frame 12 ms after the last published one is skipped
        // and enters no count, while one 20 ms after goes out.
        const uint64_t since = frame->arrivalNanoseconds - mLastPublished;
        if (mMinInterval.count() > 0 && frame->arrivalNanoseconds >= mLastPublished &&
            since < uint64_t(mMinInterval.count())) {
            continue;
        }
        if (Publish(*frame)) {
            // A refused frame leaves the mark alone, so the next one need not wait out the
            // interval.
            mLastPublished = frame->arrivalNanoseconds;
            mPublished.fetch_add(1, std::memory_order_relaxed);
        } else {
            mUnsent.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// A frame the output fails on (out of memory, say) is one not sent: the thread goes on.
bool OutputWorker::Publish(const FrameSnapshot& frame) noexcept {
    try {
        mNames.Trim();
        return mOutput->PublishFrame(frame, StampOf(frame), mNames);
    } catch (const std::exception&) {
        return false;
    }
}

void OutputWorker::TakeDescriptions() noexcept {
    std::shared_ptr<const BridgeDescriptions> descriptions;
    {
        std::lock_guard<std::mutex> lock(mDescriptionsMutex);
        // Only the swap runs under the lock, so a slow output does not hold up SetDescriptions. Of
        // two sets handed over in between, the newer is left.
        descriptions.swap(mNewDescriptions);
    }
    if (!descriptions) return;
    try {
        std::vector<std::pair<int32_t, std::string>> bodies;
        for (const BodyDescription& body : descriptions->rigidBodies) bodies.emplace_back(body.id, body.name);
        mNames = NameTable(std::move(bodies));
        mOutput->PublishDescriptions(*descriptions, mNames);
    } catch (const std::exception&) {
        // The frames still go out, their bodies named by what the table holds.
    }
}

FrameStamp OutputWorker::StampOf(const FrameSnapshot& frame) const {
    if (frame.cameraMidExposureTimestamp != 0) {
        // Now and the age are read together, so the stamp is where the exposure lay.
        const uint64_t now = WallNanoseconds();
        const double age = mClock.SecondsSinceHostTimestamp(frame.cameraMidExposureTimestamp);
        // The bound of 1e6 seconds keeps age * 1e9 within 1e15, well inside int64_t. An age of
        // 0.004 puts the stamp 4,000,000 ns before now; any age refused here falls back to the
        // arrival time.
        if (age != std::numeric_limits<double>::lowest() && std::isfinite(age) && std::fabs(age) < 1e6) {
            return {uint64_t(int64_t(now) - int64_t(std::llround(age * 1e9))), true};
        }
    }
    return {frame.arrivalNanoseconds, false};
}

void FrameFanout::Offer(const sFrameOfMocapData& frame) noexcept {
    const uint64_t arrival = WallNanoseconds();
    mFrames.fetch_add(1, std::memory_order_relaxed);
    for (OutputWorker* worker : mWorkers) worker->Offer(frame, arrival);
}

void FrameFanout::OnFrame(sFrameOfMocapData* frame, void* context) {
    if (frame) static_cast<FrameFanout*>(context)->Offer(*frame);
}

}  // namespace VortanBridge
