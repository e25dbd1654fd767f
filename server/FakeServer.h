// A tracking server for tests and the simulated-server tool: answers the client's command
// channel, records every packet it receives, and streams frames by multicast or unicast.
// It binds and sends on loopback only unless another bind address is given.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolWriter.h"
#include "ServerPackets.h"

namespace VortanServer {

// An IPv4 address in dotted form and a port in host order.
struct Endpoint {
    std::string address;
    uint16_t port = 0;

    bool operator==(const Endpoint& other) const { return address == other.address && port == other.port; }
};

// How the server meets VOR_DISCOVERY.
enum class Discovery {
    Answer,  // with its server information
    Legacy,  // with VOR_UNRECOGNIZED_REQUEST; a following VOR_CONNECT is answered as usual
    Silent,
};

struct ServerConfig {
    std::string bindAddress = "127.0.0.1";
    uint16_t commandPort = 0;  // 0: the system picks one, see CommandPort()
    // Discovery requests are broadcast; a socket bound to this address and the command port
    // hears them. Empty: none is opened.
    std::string broadcastAddress = "127.255.255.255";

    // The server information sent; its data port is the one the data socket binds (0: the
    // system picks, see DataPort()), and its multicast flag and group direct SendFrame.
    ServerInfo info;

    // VOR_CONNECT is answered from this attempt on, counted from Start (1: at once); 0 keeps
    // the server silent. An answered connect makes its sender a client of the unicast stream.
    int answerConnectFrom = 1;
    // In unicast mode a client that sent neither VOR_CONNECT nor VOR_KEEPALIVE for this long
    // is dropped from the stream, and its next keep-alive takes it back; 0 keeps every
    // client. Multicast clients send no keep-alives and are never dropped. Past 64 clients
    // the longest silent one makes room.
    std::chrono::milliseconds clientTimeout{0};
    Discovery discovery = Discovery::Answer;
    // VOR_REQUEST: a known text gets VOR_RESPONSE with its bytes (at most 65503), any other
    // VOR_UNRECOGNIZED_REQUEST; false leaves every request unanswered.
    bool answerRequests = true;
    // VOR_ECHOREQUEST is answered with the server clock; false leaves it unanswered.
    bool answerEchoes = true;
    std::map<std::string, std::vector<uint8_t>> responses;
    // Asked for the texts that `responses` does not know: a payload is sent as VOR_RESPONSE,
    // nullopt gets VOR_UNRECOGNIZED_REQUEST.
    std::function<std::optional<std::vector<uint8_t>>(const std::string& text)> respond;
    // Sent, in the protocol version of `info`, for VOR_REQUEST_MODELDEF (whatever the
    // selector) and VOR_REQUEST_FRAMEOFDATA.
    std::vector<VortanProtocol::Description> descriptions;
    VortanProtocol::Frame polledFrame;
    // Answers VOR_REQUEST_FRAMEOFDATA with the last frame streamed (polledFrame until then).
    bool pollStreamedFrame = false;

    // Payloads of another server (a replayed capture) sent in place of the ones built from
    // `info` and `descriptions`. An extended server information still gets this server's
    // data port, multicast flag and group, so that its clients find the stream.
    std::optional<std::vector<uint8_t>> recordedServerInfo;
    std::optional<std::vector<uint8_t>> recordedDescriptions;

    // The server clock at a moment of the steady clock, in ticks of info.clockFrequency;
    // empty: the steady clock itself.
    std::function<uint64_t(std::chrono::steady_clock::time_point)> clock;
    // Told of each new client (connected) and of each one dropped.
    std::function<void(const Endpoint& client, bool connected)> clientEvent;
    // The callbacks above run under the server's lock, mostly on its receive thread: they
    // must not call the server.

    // The oldest records are forgotten past this many; the counts go on.
    size_t recordLimit = 10000;
};

// One packet the server received.
struct ReceivedMessage {
    uint16_t message = 0;
    std::vector<uint8_t> payload;
    Endpoint sender;
    bool viaBroadcast = false;  // arrived on the broadcast socket
    std::chrono::steady_clock::time_point arrival;
};

// The sockets the server sends from.
enum class Channel {
    Command,  // answers and polled frames
    Data,     // the frame stream: a unicast client tells it from answers by this port
};

// Changes the stream's frame before each frame after the first, on the stream's thread;
// `index` counts the frames from 0.
using FrameUpdate = std::function<void(VortanProtocol::Frame& frame, uint64_t index)>;

class FakeServer {
public:
    explicit FakeServer(ServerConfig config = {});
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Binds the sockets and starts the receive thread; false, with Error() telling why, when
    // a socket cannot be made or the server already runs. A restart forgets the records, the
    // client and the connect attempts.
    bool Start();
    // Stops the stream and the receive thread and closes the sockets. Must not run while
    // another thread sends through this server.
    void Stop();
    const std::string& Error() const { return mError; }

    uint16_t CommandPort() const { return mCommandPort; }
    uint16_t DataPort() const { return mDataPort; }
    // The group and data port the frames go to in multicast mode.
    Endpoint MulticastDestination() const;
    // The sender of the last answered VOR_CONNECT, unless it has been dropped since.
    std::optional<Endpoint> Client() const;
    // Every client of the unicast stream, in the order they first connected.
    std::vector<Endpoint> Clients() const;

    // Runs `change` on the configuration under the server's lock (so it must not call the
    // server); packets received after it are answered by the changed one. Addresses and ports
    // take effect at the next Start.
    void Configure(const std::function<void(ServerConfig&)>& change);

    // The server clock now: the steady clock in ticks of info.clockFrequency.
    uint64_t ClockTicks() const;

    // A packet is recorded after the server has sent its answer, so a test that saw it
    // recorded finds the answer already sent.
    std::vector<ReceivedMessage> Received(uint16_t message) const;
    size_t Count(uint16_t message) const;
    // True once `count` packets of `message` arrived; false when `timeout` passes first.
    bool WaitForMessage(uint16_t message, size_t count, std::chrono::milliseconds timeout) const;
    // Datagrams whose length disagreed with their header: neither answered nor recorded.
    size_t DroppedDatagrams() const;

    // One VOR_FRAMEOFDATA in the configured protocol version: to the multicast group from the
    // data socket, or in unicast mode from the data socket to every client. False when there
    // is no client yet, the frame does not fit one packet or a send fails.
    bool SendFrame(const VortanProtocol::Frame& frame);
    // Any bytes, as one datagram, where SendFrame sends them; a VOR_FRAMEOFDATA among them
    // counts as the last frame streamed.
    bool SendRawStream(const std::vector<uint8_t>& datagram);
    // Any bytes, as one datagram.
    bool SendRawToClient(const std::vector<uint8_t>& datagram, Channel from = Channel::Command);
    bool SendRawMulticast(const std::vector<uint8_t>& datagram);

    // Sends to the stream that failed since Start (in unicast mode, a stream without clients
    // is not a failure), and why the first one failed.
    struct StreamFailures {
        uint64_t count = 0;
        std::string first;
    };
    StreamFailures StreamSendFailures() const;

    // Sends `first`, then a frame every 1/framesPerSecond s, each changed by `update` (by
    // default its frame number goes up by one), until StopStreaming or Stop. False for a rate
    // outside 0.01 to 100000 frames per second, or while a stream runs.
    bool StartStreaming(double framesPerSecond, VortanProtocol::Frame first, FrameUpdate update = {});
    void StopStreaming();
    // Frames the last stream has sent.
    uint64_t FramesStreamed() const { return mFramesStreamed.load(); }

private:
    void ReceiveLoop();
    void ReadDatagram(int socket, bool viaBroadcast);
    void Answer(uint16_t message, const uint8_t* payload, size_t size, const sockaddr_in& sender,
                std::chrono::steady_clock::time_point arrival);
    void Record(ReceivedMessage received);
    void HeardFrom(const sockaddr_in& sender, std::chrono::steady_clock::time_point arrival);
    void DropSilentClients();
    uint64_t ClockAt(std::chrono::steady_clock::time_point time) const;
    bool SendToStream(iovec* parts, size_t count);
    void StreamLoop(double framesPerSecond, VortanProtocol::Frame frame, const FrameUpdate& update);
    bool SendPacket(int socket, const sockaddr_in& to, uint16_t message, const std::vector<uint8_t>& payload);
    bool SendBytes(int socket, const sockaddr_in& to, const void* bytes, size_t size);
    void CloseSockets();

    struct StreamClient {
        sockaddr_in address;
        std::chrono::steady_clock::time_point lastHeard;
    };

    mutable std::mutex mMutex;  // guards the configuration, the clients and the records
    ServerConfig mConfig;
    std::optional<sockaddr_in> mClient;
    std::vector<StreamClient> mClients;
    std::vector<uint8_t> mStreamedFrame;  // payload of the last frame streamed
    StreamFailures mStreamFailures;
    bool mHasStreamedFrame = false;
    std::deque<ReceivedMessage> mRecords;
    std::map<uint16_t, size_t> mCounts;
    size_t mDropped = 0;
    mutable std::condition_variable mRecorded;

    std::string mError;
    bool mLoopbackOnly = true;  // the bind address is a loopback one
    int mCommandSocket = -1;
    int mDataSocket = -1;
    int mBroadcastSocket = -1;
    uint16_t mCommandPort = 0;
    uint16_t mDataPort = 0;
    int mConnectAttempts = 0;  // receive thread only
    std::vector<uint8_t> mReceiveBuffer;

    std::atomic<bool> mStopReceiving{false};
    std::thread mReceiveThread;

    std::mutex mStreamMutex;
    std::condition_variable mStreamWake;
    bool mStopStream = false;
    std::thread mStreamThread;
    std::atomic<uint64_t> mFramesStreamed{0};
};

// A UDP port on 127.0.0.1 that nobody holds at the moment of the call.
uint16_t FreeUdpPort();

// Sends a datagram from a socket of its own bound to `source` (a loopback address, for
// example 127.0.0.2 to pose as another host; port 0 lets the system pick), to a loopback
// address or, through the loopback interface, to a multicast group. False when either
// address is not allowed or the send fails.
bool SendFrom(const Endpoint& source, const Endpoint& destination, const std::vector<uint8_t>& datagram);

}  // namespace VortanServer
