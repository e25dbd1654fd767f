// The client class of libVortan: one connection to one tracking server, by multicast or
// unicast, for C++ applications. The exported Vortan_Client_ functions wrap it one to one.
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

// Connect, Disconnect and destruction must not overlap any other call on the same client.
// Callbacks run on the library's threads: there Connect, Disconnect and requests are refused
// with ErrorCode_InvalidOperation, and the client must not be destroyed. Requests may come
// from any application thread; they wait for the server one at a time. Arguments are passed
// on unchecked.
class VORTAN_API VortanClient {
public:
    // A multicast client; Connect switches it to unicast when asked to.
    VortanClient();
    // Legacy: 0 makes a multicast client, any other value a unicast one. Initialize keeps it
    // of that kind.
    explicit VortanClient(int connectionType);
    // Disconnects first when connected.
    ~VortanClient();
    VortanClient(const VortanClient&) = delete;
    VortanClient& operator=(const VortanClient&) = delete;

    // connectionType 1 (ConnectionType_Unicast) connects in unicast, any other value in
    // multicast. A client of the other kind is disconnected and replaced first, keeping its
    // callbacks; it stays of the new kind even when connecting then fails.
    // ErrorCode_InvalidOperation when already connected as the kind asked for.
    ErrorCode Connect(const sVortanClientConnectParams& params);
    // ErrorCode_InvalidOperation when not connected.
    ErrorCode Disconnect();

    // Legacy connect, in the kind this client was made with. The ports are cut to 16 bits;
    // 0 selects the default ports.
    ErrorCode Initialize(const char* localAddress, const char* serverAddress, int commandPort, int dataPort);

    // The frame is the client's and is overwritten by the next one; copy it to keep it.
    ErrorCode SetFrameReceivedCallback(FrameReceivedCallback callback, void* context);
    // Messages the client does not know; without a callback they are logged.
    ErrorCode SetUnknownMessageCallback(UnknownMessageCallback callback, void* context);
    // Every datagram the client accepts, before it acts on it (see RawPacketCallback); null
    // stops it. Like the two above, it is kept when Connect replaces the core.
    ErrorCode SetRawPacketCallback(RawPacketCallback callback, void* context);
    // The legacy form of a log callback: its level is a Verbosity value, and its text is a
    // copy of the line that it may change.
    using MessageCallback = void (*)(int level, char* message);
    // Legacy: sets the process-wide log callback, shared by every client; null stops delivery.
    ErrorCode SetMessageCallback(MessageCallback callback);
    ErrorCode SetMessageCallback(LogCallback callback);
    // Keeps SetMessageCallback(nullptr) unambiguous.
    ErrorCode SetMessageCallback(std::nullptr_t) { return SetMessageCallback(LogCallback{}); }
    // Obsolete: the level is ignored, as the library never filters its log; logs a warning.
    void SetVerbosityLevel(int level);

    // ErrorCode_Network until a server address is known.
    ErrorCode GetServerDescription(sServerDescription* description);
    // The descriptions of the types selected (VOR_ALL_DESCRIPTIONS: all), owned by the caller
    // and released with FreeDescriptions.
    ErrorCode GetDataDescriptionList(sDataDescriptions** descriptions, uint32_t descriptionTypes);
    // Legacy: every description type; the number of descriptions, 0 on any failure.
    int GetDataDescriptions(sDataDescriptions** descriptions);
    // Asks the server for a frame and waits up to 500 ms: the client's polled frame, or null.
    sFrameOfMocapData* GetLastFrameOfData();

    // A text request, 3 attempts of 100 ms. The response points into the client and stays
    // valid until its next request.
    ErrorCode SendMessageAndWait(const char* command, void** response, int* responseLength);
    ErrorCode SendMessageAndWait(const char* command, int attempts, int timeoutMilliseconds, void** response,
                                 int* responseLength);

    // The first request for a body starts its predictor and gives ErrorCode_Other.
    ErrorCode GetPredictedRigidBodyPose(int rigidBodyId, sRigidBodyData& pose, double interval);
    // Seconds since the server's clock showed hostTimestamp; the lowest finite double while
    // there is no estimate of that clock.
    double SecondsSinceHostTimestamp(uint64_t hostTimestamp) const;

    // ---- Health ----

    // The counters and times of the connection (see sVortanClientStatistics). The caller sets
    // statistics->size; only the members that fit in that many bytes are written.
    ErrorCode GetStatistics(sVortanClientStatistics* statistics) const;
    VortanConnectionState GetConnectionState() const;
    // No frame for this many seconds (1 unless set) makes the connection Stalled.
    ErrorCode SetStallTimeout(double seconds);
    // Each change of state, on the "Connection Monitor Thread"; kept when Connect replaces the
    // core, like the other callbacks.
    ErrorCode SetConnectionStateCallback(ConnectionStateCallback callback, void* context);

    // ---- The callbacks as function objects (a capturing lambda, for instance) ----
    // Header-only, outside the library's interface. Each function object given is kept until
    // the client is destroyed, so that a listener never calls one that is gone; an empty one
    // stops the callback.
    ErrorCode SetFrameReceivedCallback(std::function<void(sFrameOfMocapData& frame)> callback) {
        return callback ? SetFrameReceivedCallback(&Call<sFrameOfMocapData>, Keep(std::move(callback)))
                        : SetFrameReceivedCallback(nullptr, nullptr);
    }
    ErrorCode SetUnknownMessageCallback(std::function<void(sPacket& packet)> callback) {
        return callback ? SetUnknownMessageCallback(&Call<sPacket>, Keep(std::move(callback)))
                        : SetUnknownMessageCallback(nullptr, nullptr);
    }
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
    ErrorCode SetConnectionStateCallback(std::function<void(VortanConnectionState state)> callback) {
        if (!callback) return SetConnectionStateCallback(nullptr, nullptr);
        using Function = std::function<void(VortanConnectionState)>;
        return SetConnectionStateCallback(
            [](VortanConnectionState state, void* function) { (*static_cast<Function*>(function))(state); },
            Keep(std::move(callback)));
    }

    // Utilities that touch no client: callable from any thread.
    static void VortanVersion(unsigned char version[4]);
    static bool DecodeTimecode(uint32_t timecode, uint32_t timecodeSubframe, int* hours, int* minutes, int* seconds,
                               int* frames, int* subframe);
    // True exactly when the text fitted the buffer.
    static bool TimecodeStringify(uint32_t timecode, uint32_t timecodeSubframe, char* buffer, int bufferSize);
    static void DecodeID(uint32_t compositeId, int* entityId, int* memberId);
    static void CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* destination);
    static void FreeFrame(sFrameOfMocapData* frame);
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
