/// @file
/// The client class of libVortan: one connection to one tracking server, by multicast or
/// unicast, for C++ applications. The exported Vortan_Client_ functions wrap it one to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "VortanCAPI.h"
#include "VortanDataModel.h"
#include "VortanHealth.h"
#include "VortanPacket.h"
#include "VortanTypes.h"

class ClientCore;

/// One connection to one tracking server, by multicast or unicast.
///
/// Threads: Connect, Disconnect, moves and destruction must not overlap any other call on the
/// same client. Callbacks run on the library's threads (see FrameReceivedCallback and the other
/// callback types): there Connect, Disconnect and requests are refused with
/// ErrorCode_InvalidOperation, and the client must not be destroyed or assigned to. Requests
/// may come from any application thread; they wait for the server one at a time. The other
/// members may be called from any thread. Arguments are passed on unchecked. A member may
/// throw std::bad_alloc when memory is short; the C functions turn that into
/// ErrorCode_Internal.
///
/// A client can be moved, not copied. A moved client keeps running: its connection, its
/// callbacks and the function objects they call go with it. The client moved from is left
/// empty: it may be destroyed or assigned to, and any other member logs one line at
/// Verbosity_Error and fails, with ErrorCode_InvalidOperation or the member's own failure
/// value.
class VORTAN_API VortanClient {
public:
    /// A multicast client; Connect switches it to unicast when asked to.
    VortanClient();
    /// Legacy: 0 makes a multicast client, any other value a unicast one. Initialize keeps it
    /// of that kind.
    explicit VortanClient(int connectionType);
    /// Disconnects first when connected; once it returns no callback of the client runs.
    ~VortanClient();
    VortanClient(const VortanClient&) = delete;
    VortanClient& operator=(const VortanClient&) = delete;
    /// Takes over `other` as it is, connected or not, with its callbacks; `other` is left empty.
    /// A callback context that points at `other` itself is the application's to update.
    VortanClient(VortanClient&& other) noexcept;
    /// Disconnects this client and releases what it held, as its destruction would, then takes
    /// over `other` as it is; `other` is left empty. Not in one of this client's callbacks.
    VortanClient& operator=(VortanClient&& other) noexcept;

    /// Connects to the server that `params` name, on the calling thread: 10 ms and a round
    /// trip to a server that answers, about 1.5 s to find that none does. connectionType 1
    /// (ConnectionType_Unicast) connects in unicast, any other value in multicast. A client of
    /// the other kind is disconnected and replaced first, keeping its callbacks; it stays of
    /// the new kind even when connecting then fails. The counters start from zero. In
    /// multicast, a server that announces another group or data port than `params` name is
    /// connected to all the same, with one Warning line saying where it streams.
    /// @return ErrorCode_OK when connected; ErrorCode_Network when the sockets cannot start or
    /// be made, an address is not a dotted IPv4 address, no local interface is found, a send
    /// fails, or the server does not answer; ErrorCode_InvalidOperation when already connected
    /// as the kind asked for, when the server streams in the other mode, or in one of the
    /// client's callbacks; ErrorCode_Internal when a thread cannot start.
    ErrorCode Connect(const sVortanClientConnectParams& params);
    /// Stops every thread of the client and closes its sockets; once it returns no callback
    /// runs. Callbacks, settings, statistics and the clock estimate stay.
    /// @return ErrorCode_OK; ErrorCode_InvalidOperation when not connected, or in one of the
    /// client's callbacks.
    ErrorCode Disconnect();

    /// Legacy connect, in the kind this client was made with. The ports are cut to 16 bits;
    /// 0 selects the default ports.
    /// @return as Connect.
    ErrorCode Initialize(const char* localAddress, const char* serverAddress, int commandPort, int dataPort);

    /// The frame callback (see FrameReceivedCallback) with its context; null stops delivery.
    /// The frame is the client's and is overwritten by the next one; copy it to keep it.
    /// @return ErrorCode_OK.
    ErrorCode SetFrameReceivedCallback(FrameReceivedCallback callback, void* context);
    /// Messages the client does not know (see UnknownMessageCallback); without a callback they
    /// are logged.
    /// @return ErrorCode_OK.
    ErrorCode SetUnknownMessageCallback(UnknownMessageCallback callback, void* context);
    /// Every datagram the client accepts, before it acts on it (see RawPacketCallback); null
    /// stops it. Like the two above, it is kept when Connect replaces the core.
    /// @return ErrorCode_OK.
    ErrorCode SetRawPacketCallback(RawPacketCallback callback, void* context);
    /// The legacy form of a log callback: its level is a Verbosity value, and its text is a
    /// copy of the line that it may change. It runs on the thread that logs.
    using MessageCallback = void (*)(int level, char* message);
    /// Legacy: sets the process-wide log callback, shared by every client; null stops delivery.
    /// @return ErrorCode_OK.
    ErrorCode SetMessageCallback(MessageCallback callback);
    /// Sets the process-wide log callback (see LogCallback), shared by every client; null stops
    /// delivery.
    /// @return ErrorCode_OK.
    ErrorCode SetMessageCallback(LogCallback callback);
    /// Stops log delivery; keeps SetMessageCallback(nullptr) unambiguous.
    /// @return ErrorCode_OK.
    ErrorCode SetMessageCallback(std::nullptr_t) { return SetMessageCallback(LogCallback{}); }
    /// Obsolete: the level is ignored, as the library never filters its log; logs a warning.
    void SetVerbosityLevel(int level);

    /// A copy of what the client knows of its server (see sServerDescription).
    /// @return ErrorCode_OK; ErrorCode_Network until a server address is known.
    ErrorCode GetServerDescription(sServerDescription* description);
    /// The server's descriptions of the types selected (VOR_ALL_DESCRIPTIONS: all), three
    /// attempts of 100 ms, on the calling thread. The list is the caller's and is released
    /// with FreeDescriptions.
    /// @return ErrorCode_OK with the list; ErrorCode_Internal when the server does not answer;
    /// ErrorCode_InvalidOperation in one of the client's callbacks.
    ErrorCode GetDataDescriptionList(sDataDescriptions** descriptions, uint32_t descriptionTypes);
    /// Legacy: every description type, as GetDataDescriptionList.
    /// @return the number of descriptions, 0 on any failure.
    int GetDataDescriptions(sDataDescriptions** descriptions);
    /// Asks the server for a frame and waits up to 500 ms.
    /// @return the client's polled frame, valid until the next frame request; null when no
    /// answer came, or in one of the client's callbacks.
    sFrameOfMocapData* GetLastFrameOfData();

    /// A text request, 3 attempts of 100 ms. The response points into a buffer of the calling
    /// thread and stays valid until that thread's next request.
    /// @return as the full form.
    ErrorCode SendMessageAndWait(const char* command, void** response, int* responseLength);
    /// A text request: up to `attempts` sends, each waiting timeoutMilliseconds for the answer,
    /// on the calling thread. The response points into a buffer of the calling thread and
    /// stays valid until that thread's next request. A prediction command
    /// ("SetPredictionParameter <name> <number>") is handled by the client and never sent.
    /// @return ErrorCode_OK when answered; ErrorCode_Network without an answer;
    /// ErrorCode_Other when the server does not know the request; ErrorCode_InvalidArgument
    /// for a command too long for one packet; ErrorCode_InvalidOperation in one of the
    /// client's callbacks; ErrorCode_Internal when memory is short.
    ErrorCode SendMessageAndWait(const char* command, int attempts, int timeoutMilliseconds, void** response,
                                 int* responseLength);

    /// The pose of a rigid body predicted `interval` seconds from now, in the server's length
    /// unit and coordinate frame. The first request for a body starts its predictor and gives
    /// ErrorCode_Other, writing only TrackingFlags (0); later ones give the pose, with
    /// TrackingFlags 1, or the default pose with TrackingFlags 0 while the predictor has none.
    /// @return ErrorCode_OK; ErrorCode_Other for the first request for the body;
    /// ErrorCode_InvalidArgument for an interval below 0 or NaN.
    ErrorCode GetPredictedRigidBodyPose(int rigidBodyId, sRigidBodyData& pose, double interval);
    /// Seconds since the server's clock showed hostTimestamp (host clock ticks).
    /// @return the seconds; the lowest finite double (-1.7976931348623157e308) while there is no
    /// estimate of that clock.
    double SecondsSinceHostTimestamp(uint64_t hostTimestamp) const;

    // ---- Health ----

    /// The counters and times of the connection (see sVortanClientStatistics). The caller sets
    /// statistics->size; only the members that fit in that many bytes are written.
    /// @return ErrorCode_OK.
    ErrorCode GetStatistics(sVortanClientStatistics* statistics) const;
    /// The connection's state now (see VortanConnectionState).
    VortanConnectionState GetConnectionState() const;
    /// No frame for this many seconds (1 unless set) makes the connection Stalled.
    /// @return ErrorCode_OK; ErrorCode_InvalidArgument for a time that is not a positive finite
    /// number of seconds.
    ErrorCode SetStallTimeout(double seconds);
    /// Each change of state, on the "Connection Monitor Thread" (see ConnectionStateCallback);
    /// kept when Connect replaces the core, like the other callbacks.
    /// @return ErrorCode_OK.
    ErrorCode SetConnectionStateCallback(ConnectionStateCallback callback, void* context);

    // ---- The callbacks as function objects (a capturing lambda, for instance) ----
    // Header-only, outside the library's interface. Each function object given is kept until
    // the client that holds it is destroyed or assigned to, so that a listener never calls one
    // that is gone; an empty one stops the callback. Each runs on the thread of its callback.

    /// The frame callback as a function object. @return as the pointer form.
    ErrorCode SetFrameReceivedCallback(std::function<void(sFrameOfMocapData& frame)> callback) {
        return callback ? SetFrameReceivedCallback(&Call<sFrameOfMocapData>, Keep(std::move(callback)))
                        : SetFrameReceivedCallback(nullptr, nullptr);
    }
    /// The unknown-message callback as a function object. @return as the pointer form.
    ErrorCode SetUnknownMessageCallback(std::function<void(sPacket& packet)> callback) {
        return callback ? SetUnknownMessageCallback(&Call<sPacket>, Keep(std::move(callback)))
                        : SetUnknownMessageCallback(nullptr, nullptr);
    }
    /// The raw-packet callback as a function object. @return as the pointer form.
    ErrorCode SetRawPacketCallback(
        std::function<void(const sPacket& packet, PacketChannel channel, uint64_t arrivalNanoseconds)> callback) {
        if (!callback) return SetRawPacketCallback(nullptr, nullptr);
        using Function = std::function<void(const sPacket&, PacketChannel, uint64_t)>;
        return SetRawPacketCallback(
            [](const sPacket* packet, PacketChannel channel, uint64_t arrival, void* function) {
                (*static_cast<Function*>(function))(*packet, channel, arrival);
            },
            Keep(std::move(callback)));
    }
    /// The connection-state callback as a function object. @return as the pointer form.
    ErrorCode SetConnectionStateCallback(std::function<void(VortanConnectionState state)> callback) {
        if (!callback) return SetConnectionStateCallback(nullptr, nullptr);
        using Function = std::function<void(VortanConnectionState)>;
        return SetConnectionStateCallback(
            [](VortanConnectionState state, void* function) { (*static_cast<Function*>(function))(state); },
            Keep(std::move(callback)));
    }

    // ---- Utilities that touch no client: callable from any thread ----

    /// Writes the library version 4, 1, 0, 0 into version[0..3].
    static void VortanVersion(unsigned char version[4]);
    /// Unpacks a timecode word and its subframe (see VortanHelper::DecodeTimecode). @return true.
    static bool DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds,
                               int* frames, int* subframe);
    /// Formats "hh:mm:ss:ff.s" into buffer, bufferSize bytes with the terminator.
    /// @return true exactly when the text fitted the buffer.
    static bool TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize);
    /// Splits a combined identifier into its entity (upper 16 bits, signed) and member (lower 16).
    static void DecodeID(uint32_t compositeId, int* entityId, int* memberId);
    /// A copy of a frame that owns its arrays until FreeFrame (see VortanHelper::CopyFrame).
    static void CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* destination);
    /// Releases the arrays of a copy made by CopyFrame; never a client's own frame.
    static void FreeFrame(sFrameOfMocapData* frame);
    /// Releases a description list that the library returned, whole; null is accepted.
    static void FreeDescriptions(sDataDescriptions* descriptions);

private:
    template <typename Argument>
    static void Call(Argument* argument, void* function) {
        (*static_cast<std::function<void(Argument&)>*>(function))(*argument);
    }
    template <typename Function>
    static void Destroy(void* function) {
        delete static_cast<Function*>(function);
    }
    template <typename Function>
    void* Keep(Function function) {
        std::unique_ptr<Function> kept(new Function(std::move(function)));
        mKeptFunctions.push_back({kept.get(), &Destroy<Function>});
        return kept.release();
    }
    // Stops the core's threads, then destroys the core and the kept function objects; the
    // client is left empty.
    void Release() noexcept;

    // A function object a callback calls, and how to destroy it: plain pointers, so that no
    // type of the application's reaches the library's interface. Destroyed after the core,
    // once no listener runs.
    struct KeptFunction {
        void* function;
        void (*destroy)(void* function);
    };
    std::vector<KeptFunction> mKeptFunctions;
    std::unique_ptr<ClientCore> mCore;
};
