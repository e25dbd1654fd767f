/*
 * Runs a client whose one command socket receives both command answers and the frame stream,
 * beside a timer that sends keep-alives. Initialize hands the shared connection code two steps,
 * one that opens the socket with its listener and one that starts the timer. The listener then
 * sorts incoming frames by the port they were sent from.
 */
#include "core/UnicastClientCore.h"

#include <chrono>

#include "log/Log.h"
#include "wire/MessageCodec.h"

namespace {

constexpr int kSendBufferBytes = 0x10000;
constexpr std::chrono::milliseconds kKeepAlivePeriod(1000);

}  // namespace

std::unique_ptr<UnicastClientCore> UnicastClientCore::Create() {
    return std::unique_ptr<UnicastClientCore>(new UnicastClientCore());
}

UnicastClientCore::~UnicastClientCore() { UnicastClientCore::Exit(); }

ErrorCode UnicastClientCore::Initialize(const sVortanClientConnectParams& params) {
    return InitializeConnection(
        params,
        [this] {
            // Always made anew; one left open would only leak.
            VortanHelper::ShutdownSocket(&mCommandSocket);
            return OpenCommandChannel(
                VortanHelper::CreateUDPSocket(mLocalAddress.s_addr, mLocalCommandPort, kSendBufferBytes),
                [this] { UnicastHostListenThread_Func(); });
        },
        [this] {
            sPacket keepAlive;
            VortanWire::BuildClientHello(keepAlive, VOR_KEEPALIVE, nullptr);
            // The packet is built once and captured by value, so the timer's function owns its
            // copy after this step returns and sends the same bytes each period.
            return mKeepAliveTimer.Start(kKeepAlivePeriod, OwnThread("Unicast Keepalive Thread"),
                                         [this, keepAlive] { return UnicastKeepaliveThread_Func(keepAlive); })
                       ? ErrorCode_OK
                       : ErrorCode_Internal;
        });
}

ErrorCode UnicastClientCore::Exit() {
    if (RefusedOnOwnThread("Exit", Verbosity_Warning)) return ErrorCode_InvalidOperation;
    // The senders stop before the shared part closes the socket they send on.
    mKeepAliveTimer.Stop();
    mRoundTripTimer.Stop();
    return ClientCore::Exit();
}

bool UnicastClientCore::Internal_IsMulticast() const { return false; }

void UnicastClientCore::UnicastHostListenThread_Func() {
    DrainDatagrams(mCommandSocket, mPacketIn_Command, [this](const sockaddr_in& sender, HostView& host) {
        HandleCommandDatagram(sender, host, Verbosity_Info, "", [this](const sockaddr_in& frameSender, HostView& view) {
            // The server streams from its data port and answers from its command port.
            if (frameSender.sin_port != view.commandPort) {
                // A streamed frame has to pass the source check first, so a frame from a sender
                // that is refused is dropped here without a word.
                if (TakesStreamFrom(frameSender, view)) DeliverStreamFrame(mPacketIn_Command, view);
            } else {
                // A frame from the command port is handled as a polled one: it skips the source
                // check and so cannot claim the stream's place.
                HandlePolledFrame(view, false);
            }
        });
    });
}

bool UnicastClientCore::UnicastKeepaliveThread_Func(const sPacket& keepAlive) {
    // A failed send is passed to the socket error helper and the timer still goes on, so one lost
    // keep-alive does not end the series.
    if (SendToHost(&keepAlive) == -1) VortanHelper::ProcessSocketError();
    return true;
}
