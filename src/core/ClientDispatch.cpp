// What the client core's listeners do with each datagram: the length rule and the sender
// check first, then the message's own handling on its channel.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <new>

#include "core/ClientCore.h"
#include "log/Log.h"
#include "net/Datagram.h"
#include "wire/MessageCodec.h"

using VortanHelper::LogMessage;

namespace {

// The characters of a received text up to its terminator, never past the payload.
int TextLength(const sPacket& packet, size_t limit) {
    // The smaller of payload size and limit bounds the scan, so text without a terminator still
    // ends in time: with nDataBytes 20, a limit of 256 and no zero byte the result is 20. Callers
    // pass it as the precision of %.*s, which lets them log PayloadText as it stands.
    const size_t bytes = packet.nDataBytes < limit ? packet.nDataBytes : limit;
    return static_cast<int>(strnlen(reinterpret_cast<const char*>(packet.cPayload), bytes));
}

const char* PayloadText(const sPacket& packet) { return reinterpret_cast<const char*>(packet.cPayload); }

}  // namespace

// Reached in two ways: DrainDatagrams catches a bad_alloc, or UnpackDataDescriptions returns null.
void ClientCore::DropOutOfMemory(const sPacket& packet) {
    mStatistics.CountDrop(ClientStatistics::Drop::OutOfMemory);
    LogMessage(Verbosity_Error, "[Client] Out of memory; dropped packet: Message=%d, nDataBytes=%d", packet.iMessage,
               packet.nDataBytes);
}

void ClientCore::DropForeignSender(const sockaddr_in& sender) {
    mStatistics.CountDrop(ClientStatistics::Drop::ForeignSender);
    LogMessage(Verbosity_Debug, "[Client] Ignoring packet from %s", VortanNet::ToDotted(sender.sin_addr).text);
}

PacketChannel ClientCore::ChannelOf(const sockaddr_in& sender, const HostView& host, bool commandSocket) const {
    // Both ports are in network order and compare without conversion. If a unicast server answers
    // from port 5000, its datagram from port 5001 on the command socket is Data and one from 5000
    // is Command; on a multicast core that socket yields Command whatever the port.
    const bool streamed = !commandSocket || (!Internal_IsMulticast() && sender.sin_addr.s_addr == host.address &&
                                             sender.sin_port != host.commandPort);
    return streamed ? PacketChannel_Data : PacketChannel_Command;
}

void ClientCore::DrainDatagrams(int sock, sPacket& packet, const DatagramHandler& handle) {
    // A batch ends at an empty queue, or here, so that the listener sees a stop soon.
    constexpr int kBatch = 256;
    const bool commandSocket = sock == mCommandSocket;
    // One locked read serves the whole batch. Handlers get this view by reference, so what
    // HandleServerInfo changes in it applies to the datagrams that follow; changes made on other
    // threads show up in the next batch.
    HostView host = CurrentHost();
    for (int datagram = 0; datagram < kBatch; ++datagram) {
        sockaddr_in sender{};
        int received = 0;
        const VortanNet::ReceiveStatus status = VortanNet::ReceivePacket(sock, packet, sender, received, false);
        if (status == VortanNet::ReceiveStatus::Empty) return;
        if (status == VortanNet::ReceiveStatus::ReadFailed) {
            mStatistics.CountDrop(ClientStatistics::Drop::ReadFailed);
            return;
        }
        // Counted before the length and sender checks, so the totals include datagrams that are
        // dropped afterwards.
        mStatistics.CountDatagram(ChannelOf(sender, host, commandSocket));
        if (status == VortanNet::ReceiveStatus::LengthMismatch) {
            // The sender first: a stranger's datagram is worth no warning.
            if (sender.sin_addr.s_addr == host.address) {
                mStatistics.CountDrop(ClientStatistics::Drop::LengthMismatch);
                VortanNet::LogLengthMismatch(packet, received, sender);
            } else {
                DropForeignSender(sender);
            }
            // A mis-sized datagram still uses up one of the 256 turns, so a run of them cannot
            // keep the listener from its stop check.
            continue;
        }
        try {
            // The next pass receives into the same packet, so a handler must be done with it, or
            // have copied it, before it returns.
            handle(sender, host);
        } catch (const std::bad_alloc&) {
            // Decoding a large payload can ask for more than there is; the stream goes on.
            DropOutOfMemory(packet);
        }
    }
}

// ---- The command channel ----

void ClientCore::HostListenThread_Func() {
    // The buffer has to be mPacketIn_Command: HandleCommandDatagram and the handlers it calls read
    // that member directly, not a packet passed to them.
    DrainDatagrams(mCommandSocket, mPacketIn_Command, [this](const sockaddr_in& sender, HostView& host) {
        // A polled frame ends the wait whatever its decoding gave.
        HandleCommandDatagram(sender, host, Verbosity_Debug, "command channel ",
                              [this](const sockaddr_in&, HostView& view) { HandlePolledFrame(view, true); });
    });
}

void ClientCore::HandleCommandDatagram(const sockaddr_in& sender, HostView& host, Verbosity unknownLevel,
                                       const char* channel, const DatagramHandler& handleFrame) {
    const sPacket& packet = mPacketIn_Command;
    OfferRawPacket(packet, sender, host, true);
    // Two switches, with the sender check between them. Hellos and server information must be
    // looked at before it, because while no server is known host.address is 0 and the check would
    // drop the very answer that tells the address.
    switch (packet.iMessage) {
        case VOR_CONNECT: {
            // Another client's hello: only its name and version are worth a line.
            if (sender.sin_addr.s_addr != host.address) mStatistics.CountDrop(ClientStatistics::Drop::ForeignSender);
            // Stays all zero when the hello is too short to hold the four version bytes; the line
            // then shows 0.0.0.0.
            uint8_t version[4] = {};
            if (packet.nDataBytes >= VortanWire::kHelloClientVersion + sizeof(version)) {
                std::memcpy(version, packet.cPayload + VortanWire::kHelloClientVersion, sizeof(version));
            }
            LogMessage(Verbosity_Debug, "VOR_PING: %.*s, Version %d.%d.%d.%d",
                       TextLength(packet, VortanWire::kNameFieldBytes), PayloadText(packet), version[0], version[1],
                       version[2], version[3]);
            return;
        }
        case VOR_SERVERINFO:
            HandleServerInfo(sender, host);
            return;
        default:
            break;
    }
    // Anything else counts only when it comes from the server.
    if (sender.sin_addr.s_addr != host.address) {
        DropForeignSender(sender);
        return;
    }
    switch (packet.iMessage) {
        case VOR_RESPONSE:
        case VOR_UNRECOGNIZED_REQUEST:
            // An unrecognized request goes to the exchange just like a response, since it too is
            // the server's answer to a command.
            mExchange.CheckCommandConfirmation(packet);
            return;
        case VOR_MODELDEF:
            // Major 0 means that no server information has been read yet, and the payload cannot
            // be decoded without knowing the protocol version.
            if (host.version.major == 0) {
                LogMessage(Verbosity_Warning,
                           "[Client] Error unpacking data descriptions.  Server version not established.\n");
                return;
            }
            // Decoded only for a wait that takes it: a list for nobody would only be released,
            // and one datagram can ask for many records.
            if (!mExchange.AwaitsCommandPacket(packet)) return;
            if (sDataDescriptions* list = UnpackDataDescriptions(packet.cPayload, packet.nDataBytes)) {
                // The list goes to the exchange together with the packet and is not released here.
                mExchange.CheckCommandConfirmation(packet, list);
            } else {
                // The exchange is not told, so this packet does not confirm the waiting request.
                DropOutOfMemory(packet);
            }
            return;
        case VOR_MESSAGESTRING:
            LogMessage(Verbosity_Debug, "[Client] Received message: %.*s\n", TextLength(packet, packet.nDataBytes),
                       PayloadText(packet));
            return;
        case VOR_ECHORESPONSE:
            ProcessRoundTripResponse(packet);
            return;
        case VOR_FRAMEOFDATA:
            handleFrame(sender, host);
            return;
        default:
            // Passes the member instead of the const reference above, because the application's
            // callback takes a pointer to a packet it may modify.
            HandleUnknownMessage(mPacketIn_Command, sender, unknownLevel, channel);
            return;
    }
}

void ClientCore::HandleServerInfo(const sockaddr_in& sender, HostView& host) {
    // Address 0 means that no server is known yet, so the first complete server information is
    // accepted from whichever host sends it; after that only the same address passes.
    if (host.address != 0 && host.address != sender.sin_addr.s_addr) {
        mStatistics.CountDrop(ClientStatistics::Drop::ForeignSender);
        LogMessage(Verbosity_Debug, "[Client] Received ping from another Client.  Ignoring.");
        return;
    }
    // Once the connect is confirmed the server is known by its port too: another program on
    // its host must not take the connection over.
    if (mConnectConfirmed && sender.sin_port != host.commandPort) {
        mStatistics.CountDrop(ClientStatistics::Drop::ForeignSender);
        LogMessage(Verbosity_Debug,
                   "[Client] Ignoring server information from %s port %d: the server answers from port %d",
                   VortanNet::ToDotted(sender.sin_addr).text, ntohs(sender.sin_port), ntohs(host.commandPort));
        return;
    }
    bool complete = false;
    // The description and the socket address change under one lock, so no reader sees the new
    // server paired with the old address. A short message returns before the address is touched,
    // and requests keep going where they went.
    UpdateServerDescription([&](sServerDescription& description) {
        complete = VortanWire::ReadServerInfo(mPacketIn_Command, description);
        if (!complete) return;
        // From now on requests go where the answer came from.
        mHostSockAddr = sender;
        // Taken from the datagram's sender and copied in network order, so the first byte is the
        // leftmost number of the dotted form.
        std::memcpy(description.HostAddress, &sender.sin_addr, sizeof(description.HostAddress));
    });
    if (!complete) {
        LogMessage(Verbosity_Debug, "[Client] Ignoring short server information from %s: nDataBytes=%d",
                   VortanNet::ToDotted(sender.sin_addr).text, mPacketIn_Command.nDataBytes);
        return;
    }
    // Must stay outside the lambda above: mDescriptionMutex is not recursive, and the host-name
    // thread takes it to write its result.
    GetHostName_ASync();
    // Before the confirmation: the woken connect finds the host present.
    SetHostPresent();
    // Hands the new address, port and version back to DrainDatagrams. Without it, a description
    // list queued right behind this message would still be checked against major 0 and refused.
    host = CurrentHost();
    // Only the connect waits for server information before it is confirmed.
    if (mExchange.CheckCommandConfirmation(mPacketIn_Command)) mConnectConfirmed = true;
}

void ClientCore::HandlePolledFrame(const HostView& host, bool confirmFailed) {
    // The version first, so that a frame before any server information is always reported.
    if (host.version.major == 0) {
        LogMessage(Verbosity_Warning, "[Client] Error unpacking frame of data.  Server version not established.\n");
        return;
    }
    // The exchange supplies the frame to fill and runs the lambda only while a frame request
    // waits, so an unasked frame costs no decoding.
    mExchange.OfferPolledFrame(mPacketIn_Command, [&](sFrameOfMocapData& frame) {
        const bool decoded =
            DecodeFrame(mPacketIn_Command, host.version, frame, !confirmFailed) == FrameDecoding::Decoded;
        // The result says whether the wait ends. A frame that fails to decode gives true with
        // confirmFailed, ending the wait at once, and false without it, so the request goes on
        // waiting for another.
        return decoded || confirmFailed;
    });
}

// ---- The data channel ----

void ClientCore::ReadDataThread_Func() {
    // The data listener has a packet buffer of its own, because the command listener may be
    // filling the other one at the same time.
    DrainDatagrams(mDataSocket, mPacketIn_Data,
                   [this](const sockaddr_in& sender, HostView& host) { HandleDataDatagram(sender, host); });
}

void ClientCore::HandleDataDatagram(const sockaddr_in& sender, HostView& host) {
    OfferRawPacket(mPacketIn_Data, sender, host, false);
    // Other servers may stream to the same group.
    if (sender.sin_addr.s_addr != host.address) {
        DropForeignSender(sender);
        return;
    }
    if (!host.present) {
        SetHostPresent();
        // Updates the batch's own copy too, so that the remaining datagrams do not call
        // SetHostPresent again.
        host.present = true;
    }
    switch (mPacketIn_Data.iMessage) {
        case VOR_FRAMEOFDATA:
            // Only frames are held to the stream's port; a message string is logged from any port
            // of the server's host.
            if (TakesStreamFrom(sender, host)) DeliverStreamFrame(mPacketIn_Data, host);
            return;
        case VOR_MESSAGESTRING:
            LogMessage(Verbosity_Debug, "[Client] MESSAGESTRING: %.*s\n",
                       TextLength(mPacketIn_Data, mPacketIn_Data.nDataBytes), PayloadText(mPacketIn_Data));
            return;
        case VOR_CONNECT:
        case VOR_SERVERINFO:
            // The host is known on this channel already.
            return;
        default:
            HandleUnknownMessage(mPacketIn_Data, sender, Verbosity_Debug, "data channel ");
            return;
    }
}

// ---- Frames and the application's callbacks ----

bool ClientCore::TakesStreamFrom(const sockaddr_in& sender, const HostView& host) {
    // The caller has already matched the address, so the port is what tells two programs on the
    // server's host apart. The announced port is 0 when the server gave none.
    if (mStreamSource.Admit(sender.sin_port, host.dataPort, std::chrono::steady_clock::now())) return true;
    mStatistics.CountDrop(ClientStatistics::Drop::ForeignSender);
    LogMessage(Verbosity_Debug, "[Client] Ignoring frame from %s port %d: the stream comes from port %d",
               VortanNet::ToDotted(sender.sin_addr).text, ntohs(sender.sin_port), ntohs(mStreamSource.Port()));
    return false;
}

ClientCore::FrameDecoding ClientCore::DecodeFrame(const sPacket& packet, VortanWire::ProtocolVersion version,
                                                  sFrameOfMocapData& frame, bool logFailure,
                                                  VortanWire::FrameRefusal* refusal) {
    if (version.major == 0) {
        LogMessage(Verbosity_Warning, "[Client] Error unpacking frame of data.  Server version not established.\n");
        return FrameDecoding::NoVersion;
    }
    // A result of 1 is the mark of a refused frame, not a byte count.
    if (UnpackFrameOfData(packet.cPayload, packet.nDataBytes, version, &frame, refusal) == 1) {
        if (logFailure) LogMessage(Verbosity_Debug, "[Client] Error unpacking frame of data\n");
        return FrameDecoding::Failed;
    }
    return FrameDecoding::Decoded;
}

void ClientCore::DeliverStreamFrame(const sPacket& packet, const HostView& host) {
    // Filled in by the decoder and read only in the Failed case; NoVersion returns before decoding
    // and has a counter of its own.
    VortanWire::FrameRefusal refusal;
    switch (DecodeFrame(packet, host.version, mStreamFrame, true, &refusal)) {
        case FrameDecoding::NoVersion:
            mStatistics.CountRefusedForNoVersion();
            return;
        case FrameDecoding::Failed:
            mStatistics.CountRefusedFrame(refusal);
            return;
        case FrameDecoding::Decoded:
            break;
    }
    // The count stands first so that && cannot skip it: a frame with a zero transmit timestamp is
    // still counted and only leaves the latency as it was.
    if (mStatistics.CountDecodedFrame(mStreamFrame.iFrameNumber, ClientStatistics::CoarseNow()) &&
        mStreamFrame.TransmitTimestamp != 0) {
        const double latency = SecondsSinceHostTimestamp(mStreamFrame.TransmitTimestamp);
        // The no-estimate value must not pass for a measured latency, so NaN is stored in its
        // place; readers have to test for it with isnan, since NaN equals nothing.
        mStatistics.SetLatency(latency == kNoClockEstimate ? std::numeric_limits<double>::quiet_NaN() : latency);
    }
    // Counts before the callback is looked up, so frames decoded while no callback is set are
    // included.
    mStatistics.CountDeliveredFrame();
    const auto callback = mFrameCallback.Get();
    if (!callback.function) return;
    // A scope object that has to outlive the call below, so it stays a named local declared before
    // it.
    const VortanHelper::LogFloodLimit::ApplicationCode application;
    // The application gets a pointer to mStreamFrame itself, which the next stream frame
    // overwrites; it must copy what it wants to keep after returning.
    callback.function(&mStreamFrame, callback.context);
}

void ClientCore::HandleUnknownMessage(sPacket& packet, const sockaddr_in& sender, Verbosity level,
                                      const char* channel) {
    const auto callback = mUnknownMessageCallback.Get();
    // A message goes either to the callback or to the log, never to both.
    if (callback.function) {
        const VortanHelper::LogFloodLimit::ApplicationCode application;
        callback.function(&packet, callback.context);
        return;
    }
    LogMessage(level, "[Client] Received unrecognized %smessage from %s: Message=%d, nDataBytes=%d", channel,
               VortanNet::ToDotted(sender.sin_addr).text, packet.iMessage, packet.nDataBytes);
}

void ClientCore::OfferRawPacket(const sPacket& packet, const sockaddr_in& sender, const HostView& host,
                                bool commandSocket) {
    if (!mRawPacketCallback.IsSet()) return;
    // Read before the remaining checks, so that the time lies as close to the arrival as possible.
    const auto arrival = std::chrono::steady_clock::now().time_since_epoch();
    if (sender.sin_addr.s_addr != host.address) return;
    const auto callback = mRawPacketCallback.Get();
    // The callback can be cleared between IsSet and Get, so the copy is tested again.
    if (!callback.function) return;
    const VortanHelper::LogFloodLimit::ApplicationCode application;
    callback.function(&packet, ChannelOf(sender, host, commandSocket),
                      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(arrival).count()),
                      callback.context);
}

// ---- The clock ----

bool ClientCore::RoundTripThread_Func(sPacket& request) {
    // Servers of protocol 1 and 2 do not answer echo requests.
    const uint8_t major = ServerProtocolVersion().major;
    // Major 0, a version not yet known, passes on purpose of the test: requests go out for 0 and
    // for 3, and stop for 1 and 2.
    if (major == 1 || major == 2) return false;
    const uint64_t sent = Timestamp();
    // Noted before sending, because the command listener may handle the response before this
    // thread runs again. The same value goes into the request, so both sides speak of one moment.
    mClock.NoteEchoRequest(sent);
    VortanWire::SetEchoTimestamp(request, sent);
    if (SendToHost(&request) == -1) {
        VortanHelper::ProcessSocketError();
    } else {
        mStatistics.CountEchoSent();
    }
    // A failed send also returns true: it is reported but not counted, and the next period tries
    // again.
    return true;
}
