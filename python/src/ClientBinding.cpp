/*
 * Joins the library's client to Python. Frames and state changes arrive on library threads, are
 * copied into queue slots without touching Python, and become objects when a caller or a callback
 * thread takes them. In the other direction, a call releases the GIL, takes mLifecycle shared or
 * exclusive, calls the library, and raises its errors once the GIL is held again. Requests need a
 * successful Connect before them. Close is final: it stops the callbacks, disconnects, and then
 * closes the frame queue.
 */
#include "ClientBinding.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "Errors.h"
#include "LogRoute.h"
#include "Records.h"
#include "VortanHelper.h"

namespace py = pybind11;

namespace VortanPython {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for frames last at most this long between two looks at the signal handlers, so that
// Ctrl-C interrupts them promptly.
constexpr std::chrono::milliseconds kSignalSlice{50};
// The callback queues of a client without a frame queue, and of its state changes.
constexpr size_t kCallbackQueue = 256;

// Lets a unique_ptr free the library's list on each way out of Descriptions, a raised Python error
// included.
struct DescriptionsRelease {
    void operator()(sDataDescriptions* list) const { VortanHelper::FreeDescriptions(list); }
};

// Fractions of a nanosecond are cut off, not rounded: 1.5e-9 seconds gives 1 ns.
std::chrono::nanoseconds Nanoseconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

[[noreturn]] void RaiseClosed() { Raise("ClosedError", "the client is closed", ErrorCode_InvalidOperation); }

}  // namespace

// With queueSize 0 there is no pull queue and the frame callbacks get a queue of 256; with 10,
// both queues have a capacity of 10.
ClientBinding::ClientBinding(size_t queueSize)
    : mPull(queueSize > 0 ? std::make_unique<SlotQueue>(queueSize, kSnapshotSlotBytes) : nullptr),
      mFrameCallbacks("vortan-frames", queueSize > 0 ? queueSize : kCallbackQueue, kSnapshotSlotBytes,
                      "the on_frame callback",
                      [this](std::vector<uint8_t>& record) { return MakeFrame(std::move(record)); }),
      mStateCallbacks("vortan-state", kCallbackQueue, sizeof(int32_t), "the on_state callback",
                      [](std::vector<uint8_t>& record) {
                          // The slot holds the bare int32_t that OnState wrote; the two must keep
                          // the same type and size.
                          int32_t state = 0;
                          std::memcpy(&state, record.data(), sizeof(state));
                          return py::module_::import("vortan._types").attr("ConnectionState")(state);
                      }),
      mNames(std::make_shared<NameBook>()) {
    // Registered in the body, when the queues and channels that OnFrame and OnState reach through
    // `this` have been built.
    mClient.SetFrameReceivedCallback(&ClientBinding::OnFrame, this);
    mClient.SetConnectionStateCallback(&ClientBinding::OnState, this);
}

// The callback threads need the GIL to finish a delivery, so it is released while they are
// stopped. It is held again before the members go, some of which are Python objects.
ClientBinding::~ClientBinding() {
    py::gil_scoped_release release;
    CloseWithoutGil();
}

// On the library's frame thread: copies only, into slots made beforehand.
void ClientBinding::OnFrame(sFrameOfMocapData* frame, void* context) {
    auto& binding = *static_cast<ClientBinding*>(context);
    // One writer serves both queues: a frame is copied into the pull queue if there is one, and
    // once more for the callbacks while a function is set.
    const auto write = [frame](uint8_t* bytes, size_t capacity) { return WriteSnapshot(*frame, bytes, capacity); };
    try {
        if (binding.mPull) binding.mPull->Push(write);
        binding.mFrameCallbacks.Push(write);
    } catch (...) {
        // A failed lock is no reason to end the library's thread; the frame is lost.
    }
}

void ClientBinding::OnState(VortanConnectionState state, void* context) {
    // Fixed at four bytes, the slot size the constructor gives this channel.
    const int32_t value = state;
    try {
        static_cast<ClientBinding*>(context)->mStateCallbacks.Push([value](uint8_t* bytes, size_t capacity) {
            if (capacity < sizeof(value)) return size_t{0};
            std::memcpy(bytes, &value, sizeof(value));
            return sizeof(value);
        });
    } catch (...) {
        // As for frames: the change is not reported.
    }
}

// A pass holds for the moment only: another thread can close the client once the GIL is released.
// Connect, the waits and CallConnected therefore check again afterwards.
void ClientBinding::CheckOpen() const {
    if (mClosed) RaiseClosed();
}

// CheckOpen goes first because Close clears mConnected too: a client closed meanwhile raises
// ClosedError and not the advice to call connect().
void ClientBinding::CheckConnected(bool connected) const {
    CheckOpen();
    if (!connected)
        Raise("ConnectionError", "the client is not connected: call connect() first", ErrorCode_InvalidOperation);
}

SlotQueue& ClientBinding::PullQueue() const {
    CheckOpen();
    if (!mPull)
        Raise("Error", "the client was made with queue_size=0: it has no frame queue", ErrorCode_InvalidOperation);
    // The reference stays good while a caller waits without the GIL, since mPull is const and
    // Close closes the queue without destroying it.
    return *mPull;
}

bool ClientBinding::IsConnected() const {
    // The order of these two lines matters here and in the other methods. The GIL is given up
    // before the lock is awaited, and the lock, declared second, is released before the GIL is
    // taken again, so a thread does not wait for the one while holding the other.
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> lock(mLifecycle);
    return mConnected;
}

void ClientBinding::Connect(const ConnectOptions& options) {
    CheckOpen();
    bool wasConnected = false;
    ErrorCode result = ErrorCode_OK;
    std::string libraryText;
    {
        py::gil_scoped_release release;
        std::unique_lock<std::shared_mutex> lock(mLifecycle);
        wasConnected = mConnected;
        // Looked at again under the lock, since Close or another Connect may have run while this
        // thread waited for it.
        if (!mClosed && !mConnected) {
            sVortanClientConnectParams params;
            params.connectionType = options.unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
            params.commandPort = options.commandPort;
            params.dataPort = options.dataPort;
            // The pointers borrow from `options`, which outlives the library call.
            params.hostAddress = options.host.c_str();
            params.multicastGroup = options.multicastGroup.empty() ? nullptr : options.multicastGroup.c_str();
            params.localInterface = options.localInterface.empty() ? nullptr : options.localInterface.c_str();
            // In scope around the one call, to keep what the library logs for the error message.
            LibraryMessages messages;
            result = mClient.Connect(params);
            libraryText = messages.Text();
            mConnected = result == ErrorCode_OK;
        }
    }
    // Raising makes Python objects, so it waits until the GIL is back. If the client was closed or
    // connected already, the library was not called and `result` is still ErrorCode_OK; these two
    // cases must be told apart first.
    CheckOpen();
    if (wasConnected) Raise("ConnectionError", "the client is connected already", ErrorCode_InvalidOperation);
    if (result != ErrorCode_OK) {
        Raise("ConnectionError",
              Explained("cannot connect to " + options.host + ":" + std::to_string(options.commandPort), libraryText),
              result);
    }
}

void ClientBinding::Close() {
    py::gil_scoped_release release;
    CloseWithoutGil();
}

// The callbacks end first, so that none runs once close() has begun, not even for the
// disconnection itself.
void ClientBinding::CloseWithoutGil() {
    mFrameCallbacks.Stop();
    mStateCallbacks.Stop();
    {
        std::unique_lock<std::shared_mutex> lock(mLifecycle);
        // mClosed is set even when there was no connection. exchange returns the old value, so a
        // repeated Close does not disconnect again.
        if (!mClosed.exchange(true) && mConnected) mClient.Disconnect();
        mConnected = false;
    }
    // After mClosed is set: a WaitFrame that comes back empty from here on finds the client closed
    // and raises, where it would otherwise wait again.
    if (mPull) mPull->Close();
}

// The record moves into a shared, constant snapshot. The frame also keeps the name book of this
// moment, so that a later call of Descriptions does not rename frames already handed out.
py::object ClientBinding::MakeFrame(std::vector<uint8_t> record) const {
    return py::cast(Frame{std::make_shared<const FrameSnapshot>(std::move(record)), mNames});
}

// The deadline is fixed once and the wait cut into slices: 0.12 seconds becomes waits of about 50,
// 50 and 20 ms, with signals and closing looked at in between.
py::object ClientBinding::WaitFrame(double seconds) {
    SlotQueue& queue = PullQueue();
    const bool limited = seconds >= 0;
    const Clock::time_point deadline = Clock::now() + (limited ? Nanoseconds(seconds) : Clock::duration::zero());
    std::vector<uint8_t> record;
    for (;;) {
        // Held at zero or above, so that with 0 seconds the queue is still looked at once before
        // None is returned.
        const Clock::duration left =
            limited ? std::max(deadline - Clock::now(), Clock::duration::zero()) : kSignalSlice;
        bool taken = false;
        {
            py::gil_scoped_release release;
            taken = queue.TakeOldest(record, std::min<Clock::duration>(left, kSignalSlice));
        }
        // Returned ahead of the checks below, which would otherwise lose a frame already taken
        // from the queue.
        if (taken) return MakeFrame(std::move(record));
        // A nonzero result means a signal handler raised; the exception is already set in Python
        // and is passed on.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        CheckOpen();
        if (limited && Clock::now() >= deadline) return py::none();
    }
}

// Negative seconds count as 0 here, while WaitFrame takes them as no limit.
bool ClientBinding::WaitReady(double seconds) {
    SlotQueue& queue = PullQueue();
    bool ready = false;
    {
        py::gil_scoped_release release;
        ready = queue.WaitQueued(Nanoseconds(std::max(seconds, 0.0)));
    }
    CheckOpen();
    return ready;
}

py::object ClientBinding::Latest() {
    std::vector<uint8_t> record;
    // With nothing queued, mLatest stays and the same Python object is returned again. Frames
    // taken by WaitFrame do not go into mLatest.
    if (PullQueue().TakeNewest(record)) mLatest = MakeFrame(std::move(record));
    return mLatest ? mLatest : py::none();
}

void ClientBinding::SetCallback(CallbackChannel& channel, py::object callback) {
    CheckOpen();
    // Close stops the channels before it sets mClosed; a call between the two passes CheckOpen and
    // is refused here.
    if (!channel.Set(std::move(callback))) RaiseClosed();
}

void ClientBinding::SetFrameCallback(py::object callback) { SetCallback(mFrameCallbacks, std::move(callback)); }

void ClientBinding::SetStateCallback(py::object callback) { SetCallback(mStateCallbacks, std::move(callback)); }

// `Lock` chooses whether calls may run side by side (shared_lock) or one at a time (unique_lock).
// If the client is not connected, `result` is still ErrorCode_OK, but CheckConnected raises before
// a caller can see it.
template <typename Lock, typename Call>
ErrorCode ClientBinding::CallConnected(Call call, std::string& libraryText) {
    CheckOpen();
    bool connected = false;
    ErrorCode result = ErrorCode_OK;
    {
        py::gil_scoped_release release;
        Lock lock(mLifecycle);
        connected = mConnected;
        if (connected) {
            LibraryMessages messages;
            result = call();
            libraryText = messages.Text();
        }
    }
    CheckConnected(connected);
    return result;
}

py::object ClientBinding::ServerInfo() {
    sServerDescription description{};
    std::string libraryText;
    const ErrorCode result = CallConnected<std::shared_lock<std::shared_mutex>>(
        [&] { return mClient.GetServerDescription(&description); }, libraryText);
    if (result != ErrorCode_OK) Raise("ConnectionError", "no server is known yet", result);
    return ServerInfoObject(description);
}

py::object ClientBinding::Descriptions() {
    sDataDescriptions* list = nullptr;
    std::string libraryText;
    const ErrorCode result = CallConnected<std::unique_lock<std::shared_mutex>>(
        [&] { return mClient.GetDataDescriptionList(&list, VOR_ALL_DESCRIPTIONS); }, libraryText);
    // Takes ownership before the checks, which leave by exceptions.
    const std::unique_ptr<sDataDescriptions, DescriptionsRelease> owned(list);
    if (result != ErrorCode_OK) Raise("Timeout", Explained("no descriptions from the server", libraryText), result);
    if (!list) Raise("Error", "the server's descriptions could not be read", ErrorCode_Other);
    // Filled aside and put in place at the end: if DescriptionsObject raises, new frames go on
    // using the old book.
    auto names = std::make_shared<NameBook>();
    py::object descriptions = DescriptionsObject(*list, *names);
    mNames = std::move(names);
    return descriptions;
}

py::object ClientBinding::Request(const std::string& command, double timeoutSeconds, int attempts) {
    // Kept within 1 ms and one hour: 0 becomes 1 ms, 0.25 becomes 250 and 5000 becomes 3600000.
    const int timeoutMilliseconds = static_cast<int>(std::lround(std::clamp(timeoutSeconds, 0.001, 3600.0) * 1000));
    std::string libraryText;
    std::optional<std::string> response;
    const ErrorCode result = CallConnected<std::unique_lock<std::shared_mutex>>(
        [&] {
            void* bytes = nullptr;
            int length = 0;
            const ErrorCode sent =
                mClient.SendMessageAndWait(command.c_str(), attempts, timeoutMilliseconds, &bytes, &length);
            // The answer lies in the client's buffer until its next request: copied under the lock.
            if (sent == ErrorCode_OK && bytes) {
                // An answer of length 0 gives empty bytes, distinct from the None returned when
                // there was no buffer. A negative length counts as 0.
                response.emplace(static_cast<const char*>(bytes), static_cast<size_t>(std::max(length, 0)));
            }
            return sent;
        },
        libraryText);
    switch (result) {
        case ErrorCode_OK:
            return response ? py::object(py::bytes(*response)) : py::object(py::none());
        case ErrorCode_Other:
            Raise("UnknownRequest", "the server does not know the request " + Quoted(command), result);
        case ErrorCode_Network:
            Raise("Timeout", "no answer to " + Quoted(command) + " after " + std::to_string(attempts) + " attempts",
                  result);
        default:
            Raise("Error", Explained("the request " + Quoted(command) + " failed", libraryText), result);
    }
}

// Asks for an open client but not for a connected one. ErrorCode_Other, or a pose whose lowest
// tracking bit is clear, gives None; other failures raise.
py::object ClientBinding::PredictedPose(int rigidBodyId, double seconds) {
    CheckOpen();
    sRigidBodyData pose;
    ErrorCode result = ErrorCode_OK;
    {
        py::gil_scoped_release release;
        std::shared_lock<std::shared_mutex> lock(mLifecycle);
        result = mClient.GetPredictedRigidBodyPose(rigidBodyId, pose, seconds);
    }
    if (result == ErrorCode_Other || (result == ErrorCode_OK && !(pose.TrackingFlags & 1))) return py::none();
    if (result != ErrorCode_OK) Raise("Error", "no prediction for rigid body " + std::to_string(rigidBodyId), result);
    return py::cast(RigidBody{pose, NameBook::Find(mNames->rigidBodies, int32_t{rigidBodyId})});
}

py::object ClientBinding::QueueStats() const {
    using namespace pybind11::literals;
    // Without a pull queue its counters read as zero. Drops are reported for the two queues apart,
    // while refusals are added: 2 and 3 give 5.
    const SlotQueue::Counts pull = mPull ? mPull->GetCounts() : SlotQueue::Counts{};
    const SlotQueue::Counts push = mFrameCallbacks.Counts();
    return py::module_::import("vortan._types")
        .attr("QueueStats")("capacity"_a = pull.capacity, "queued"_a = pull.queued, "received"_a = pull.pushed,
                            "taken"_a = pull.taken, "dropped"_a = pull.dropped, "skipped"_a = pull.skipped,
                            "callback_dropped"_a = push.dropped, "refused"_a = pull.refused + push.refused);
}

py::object ClientBinding::Statistics() {
    CheckOpen();
    sVortanClientStatistics statistics{};
    statistics.size = sizeof(statistics);
    {
        py::gil_scoped_release release;
        std::shared_lock<std::shared_mutex> lock(mLifecycle);
        mClient.GetStatistics(&statistics);
    }
    // The queues are counted after the library's numbers were read and the lock released, so the
    // two sets need not belong to the same instant.
    return StatisticsObject(statistics, QueueStats());
}

int ClientBinding::State() const {
    CheckOpen();
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> lock(mLifecycle);
    return mClient.GetConnectionState();
}

void ClientBinding::SetStallTimeout(double seconds) {
    CheckOpen();
    ErrorCode result = ErrorCode_OK;
    {
        py::gil_scoped_release release;
        std::shared_lock<std::shared_mutex> lock(mLifecycle);
        result = mClient.SetStallTimeout(seconds);
    }
    if (result != ErrorCode_OK) Raise("Error", "the stall timeout must be a positive number of seconds", result);
}

void BindClient(py::module_& module) {
    py::class_<ClientBinding>(module, "ClientBinding", "The native half of vortan.Client.")
        .def(py::init<size_t>(), py::arg("queue_size"))
        .def(
            "connect",
            [](ClientBinding& self, const std::string& host, bool unicast, uint16_t commandPort, uint16_t dataPort,
               const std::string& multicastGroup, const std::string& localInterface) {
                // Fills ConnectOptions by position, so this order must follow its fields:
                // exchanging the two ports or the last two strings would still compile.
                self.Connect({host, unicast, commandPort, dataPort, multicastGroup, localInterface});
            },
            py::arg("host"), py::arg("unicast"), py::arg("command_port"), py::arg("data_port"),
            py::arg("multicast_group"), py::arg("local_interface"))
        .def("close", &ClientBinding::Close)
        .def_property_readonly("closed", &ClientBinding::IsClosed)
        .def_property_readonly("connected", &ClientBinding::IsConnected)
        .def("wait_frame", &ClientBinding::WaitFrame, py::arg("seconds"))
        .def("wait_ready", &ClientBinding::WaitReady, py::arg("seconds"))
        .def("latest", &ClientBinding::Latest)
        .def("set_frame_callback", &ClientBinding::SetFrameCallback, py::arg("callback"))
        .def("set_state_callback", &ClientBinding::SetStateCallback, py::arg("callback"))
        .def("statistics", &ClientBinding::Statistics)
        .def_property_readonly("state", &ClientBinding::State)
        .def("set_stall_timeout", &ClientBinding::SetStallTimeout, py::arg("seconds"))
        .def("server_info", &ClientBinding::ServerInfo)
        .def("descriptions", &ClientBinding::Descriptions)
        .def("request", &ClientBinding::Request, py::arg("command"), py::arg("timeout"), py::arg("attempts"))
        .def("predicted_pose", &ClientBinding::PredictedPose, py::arg("rigid_body_id"), py::arg("seconds"))
        .def("queue_stats", &ClientBinding::QueueStats);
}

}  // namespace VortanPython
