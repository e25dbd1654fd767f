// The client behind vortan.Client: one VortanClient, the queue its frames wait in for
// next_frame, and the package's threads that call the on_frame and on_state callbacks. The
// library's threads only copy each frame or state into those queues' slots; Python objects
// are made when one is taken.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "CallbackChannel.h"
#include "FrameObjects.h"
#include "SlotQueue.h"
#include "VortanClient.h"

namespace VortanPython {

struct ConnectOptions {
    std::string host;
    bool unicast = false;
    uint16_t commandPort = 0;
    uint16_t dataPort = 0;
    std::string multicastGroup;  // empty: the library's default
    std::string localInterface;  // empty: chosen by routing
};

// Every member is called with the GIL held and releases it while it waits.
// Lock order: mLifecycle before the library's own locks and before a queue's lock; no thread
// waits for mLifecycle while it holds the GIL.
class ClientBinding {
public:
    // queueSize 0: no queue for next_frame.
    explicit ClientBinding(size_t queueSize);
    ~ClientBinding();
    ClientBinding(const ClientBinding&) = delete;
    ClientBinding& operator=(const ClientBinding&) = delete;

    void Connect(const ConnectOptions& options);
    // Stops the callback threads and disconnects; later calls raise ClosedError, except Close.
    void Close();
    bool IsClosed() const { return mClosed; }
    bool IsConnected() const;

    // The oldest queued frame, waiting up to `seconds` (below 0: without limit) in slices
    // between which signal handlers run; None when none came.
    pybind11::object WaitFrame(double seconds);
    // Whether a frame is queued, waiting up to `seconds` without taking it.
    bool WaitReady(double seconds);
    // The newest frame (taking every queued one), or the one returned last; None before any.
    pybind11::object Latest();
    // Calls `callback(frame)` for each frame on the thread "vortan-frames"; None stops it.
    void SetFrameCallback(pybind11::object callback);
    // Calls `callback(state)` for each change of the connection's state on the thread
    // "vortan-state"; None stops it.
    void SetStateCallback(pybind11::object callback);

    pybind11::object ServerInfo();
    pybind11::object Descriptions();
    // The answer's bytes; None when the library handled the command itself.
    pybind11::object Request(const std::string& command, double timeoutSeconds, int attempts);
    // The pose `seconds` from now, or None while the body's predictor has none.
    pybind11::object PredictedPose(int rigidBodyId, double seconds);
    pybind11::object QueueStats() const;
    // The library's counters with QueueStats.
    pybind11::object Statistics();
    int State() const;
    void SetStallTimeout(double seconds);

private:
    static void OnFrame(sFrameOfMocapData* frame, void* context);
    static void OnState(VortanConnectionState state, void* context);
    void CloseWithoutGil();
    void CheckOpen() const;
    void CheckConnected(bool connected) const;
    // Runs `call()` on the library with the GIL released and mLifecycle held by a `Lock`, and
    // keeps the lines the library logs meanwhile; raises when the client is closed or not
    // connected, in which case `call` does not run.
    template <typename Lock, typename Call>
    ErrorCode CallConnected(Call call, std::string& libraryText);
    void SetCallback(CallbackChannel& channel, pybind11::object callback);
    SlotQueue& PullQueue() const;
    pybind11::object MakeFrame(std::vector<uint8_t> record) const;

    const std::unique_ptr<SlotQueue> mPull;  // null without a queue
    CallbackChannel mFrameCallbacks;
    CallbackChannel mStateCallbacks;
    std::atomic<bool> mClosed{false};
    // Read and written with the GIL held.
    pybind11::object mLatest;
    Names mNames;

    // Connect and Close exclusive; requests exclusive too, since they share the library's one
    // answer buffer; reading the server's description and predictions shared.
    mutable std::shared_mutex mLifecycle;
    bool mConnected = false;  // under mLifecycle
    VortanClient mClient;     // last: destroyed first, so its threads stop before the rest goes
};

void BindClient(pybind11::module_& module);

}  // namespace VortanPython
