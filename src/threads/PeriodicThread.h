// A background thread that runs a task once per period until it is stopped; a stop ends its
// wait at once. The round-trip timer and the unicast keep-alive run on one each.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace VortanThreads {

class PeriodicThread {
public:
    PeriodicThread() = default;
    ~PeriodicThread() { Stop(); }
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

    // Stops the thread it ran before, then on a new one runs `begin` once and `tick` at once and
    // then once every `period`, until `tick` returns false or Stop is called, and then `end`.
    // False, logged, when the system cannot start a thread.
    bool Start(std::chrono::milliseconds period, std::function<void()> begin, std::function<bool()> tick,
               std::function<void()> end = {});
    // Asks the thread to stop, wakes it out of its period and joins it; nothing when none runs.
    void Stop();
    bool Running() const { return mThread.joinable(); }

private:
    std::thread mThread;
    std::atomic<bool> mStop{false};
    // Set under the mutex, so that the thread between its test and its wait cannot miss it.
    std::mutex mStopMutex;
    std::condition_variable mStopCondition;
};

}  // namespace VortanThreads
