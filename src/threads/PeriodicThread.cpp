/*
 * Runs `tick` on its own thread until it returns false or Stop is called, with `begin` and `end`
 * on that thread around the loop.
 */
#include "threads/PeriodicThread.h"

#include "threads/StartThread.h"

namespace VortanThreads {

bool PeriodicThread::Start(std::chrono::milliseconds period, std::function<void()> begin, std::function<bool()> tick,
                           std::function<void()> end) {
    Stop();
    mStop = false;
    return StartThread(mThread, "[Client]",
                       [this, period, begin = std::move(begin), tick = std::move(tick), end = std::move(end)] {
                           if (begin) begin();
                           while (!mStop && tick()) {
                               std::unique_lock<std::mutex> lock(mStopMutex);
                               // The pause starts when tick returns: a 30 ms tick with a 100 ms
                               // period repeats about every 130 ms.
                               mStopCondition.wait_for(lock, period, [this] { return mStop.load(); });
                           }
                           if (end) end();
                       });
}

void PeriodicThread::Stop() {
    if (!mThread.joinable()) return;
    {
        // Under the mutex the flag cannot change between the waiter's check and its sleep, where
        // the notification would be lost.
        std::lock_guard<std::mutex> lock(mStopMutex);
        mStop = true;
    }
    mStopCondition.notify_all();
    mThread.join();
}

}  // namespace VortanThreads
