// The client behind vortan.Client: one VortanClient, the queue its frames wait in for
// next_frame, and the package's thread that calls the on_frame callback. The library's
// threads only copy each frame into those queues' slots; Python objects are made when a frame
// is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "FrameObjects.h"
#include "PythonDispatcher.h"
#include "SlotQueue.h"
#include "VortanClient.h"
#include <pybind11/pybind11.h>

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
    // Disconnects and stops the callback thread; later calls raise ClosedError, except Close.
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

    pybind11::object ServerInfo();
    pybind11::object Descriptions();
    // The answer's bytes; None when the library handled the command itself.
    pybind11::object Request(const std::string& command, double timeoutSeconds, int attempts);
    // The pose `seconds` from now, or None while the body's predictor has none.
    pybind11::object PredictedPose(int rigidBodyId, double seconds);
    pybind11::object QueueStats() const;

private:
    static void OnFrame(sFrameOfMocapData* frame, void* context);
    void CloseWithoutGil();
    void CheckOpen() const;
    void CheckConnected(bool connected) const;
    // Runs `call()` on the library with the GIL released and mLifecycle held by a `Lock`, and
    // keeps the lines the library logs meanwhile; raises when the client is closed or not
    // connected, in which case `call` does not run.
    template <typename Lock, typename Call>
    ErrorCode CallConnected(Call call, std::string& libraryText);
    SlotQueue& PullQueue() const;
    pybind11::object MakeFrame(std::vector<uint8_t> record) const;
    void CallFrameCallback(std::vector<uint8_t>& record);

    const std::unique_ptr<SlotQueue> mPull;  // null without a queue
    // Made by the first SetFrameCallback and kept to the end; the listener pushes to it only
    // while mPushing is set, which is set after it exists.
    std::unique_ptr<PythonDispatcher> mPush;
    std::atomic<bool> mPushing{false};
    std::atomic<bool> mClosed{false};
    // Read and written with the GIL held.
    pybind11::object mCallback;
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
