/*
 * Plays a tracking server over UDP: it answers commands, streams frames and records what it was
 * sent. Start binds the sockets and starts the receive thread, where a datagram passes through
 * ReadDatagram, Answer and Record. StartStreaming adds a thread that sends frames at a steady rate
 * through SendFrame and SendToStream. These threads and the callers share the config, the client
 * list and the records under mMutex; mStreamMutex covers just the streaming stop flag. Stop joins
 * both threads before it closes the sockets they use.
 */
#include "FakeServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "VortanPacket.h"
#include "wire/ByteOrder.h"
#include "wire/MessageCodec.h"

namespace VortanServer {

namespace {

using std::chrono::steady_clock;

// Bounds how long Stop waits for the receive thread.
constexpr int kReceiveWaitMilliseconds = 50;
// Frames per second that StartStreaming accepts: from one frame in 100 seconds up to one every 10
// microseconds.
constexpr double kSlowestStream = 0.01;
constexpr double kFastestStream = 100000;
// Bounds the client list against a flood of connects; the longest silent one gives way.
constexpr size_t kMaxClients = 64;

bool IsLoopback(in_addr address) { return (ntohl(address.s_addr) >> 24) == 127; }

bool IsMulticast(in_addr address) { return IN_MULTICAST(ntohl(address.s_addr)); }

// Where a server may send: anywhere when it was bound elsewhere on purpose, otherwise only
// to this host, multicast included (it leaves through the loopback interface, TTL 0).
bool MayReach(bool loopbackOnly, in_addr destination) {
    return !loopbackOnly || IsLoopback(destination) || IsMulticast(destination);
}

// Takes dotted IPv4 text alone; host names are not looked up, and empty text gives nullopt.
std::optional<in_addr> ParseAddress(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return address;
}

// `port` comes in host order and is turned to network order here, so callers must not convert it
// themselves.
sockaddr_in SocketAddress(in_addr address, uint16_t port) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_addr = address;
    socketAddress.sin_port = htons(port);
    return socketAddress;
}

std::optional<sockaddr_in> SocketAddress(const Endpoint& endpoint) {
    const auto address = ParseAddress(endpoint.address);
    if (!address) return std::nullopt;
    return SocketAddress(*address, endpoint.port);
}

// Address and port together identify a client, so two clients on one host stay apart. Both sides
// are in network order and compare without conversion.
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

Endpoint ToEndpoint(const sockaddr_in& socketAddress) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &socketAddress.sin_addr, text, sizeof(text));
    return {text, ntohs(socketAddress.sin_port)};
}

in_addr GroupAddress(const std::array<uint8_t, 4>& octets) {
    in_addr address;
    std::memcpy(&address, octets.data(), sizeof(address));
    return address;
}

// A datagram socket bound to address:port, or -1 with errno telling why.
int OpenSocket(in_addr address, uint16_t port) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return -1;
    const sockaddr_in local = SocketAddress(address, port);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        // close may change errno, so the reason bind failed is kept across it.
        const int error = errno;
        close(sock);
        errno = error;
        return -1;
    }
    return sock;
}

// Tells which port the system chose for a socket bound to port 0; gives 0 when it cannot be read.
uint16_t BoundPort(int sock) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

// Multicast leaves through `interface`, is delivered to this host's members too, and with
// TTL 0 crosses no router.
bool SetMulticastOptions(int sock, in_addr interface, int ttl) {
    const int loop = 1;
    // The chain stops at the first option that fails, so errno still describes that one when Start
    // reports it.
    return setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)) == 0 &&
           setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0 &&
           setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0;
}

// One datagram gathered from `parts`, so a payload is never copied behind its header.
bool SendParts(int sock, bool loopbackOnly, const sockaddr_in& to, iovec* parts, size_t count) {
    // Both refusals leave errno as it was; SendToStream relies on this to tell them from a failed
    // system call. A closed socket is -1 here.
    if (sock < 0 || !MayReach(loopbackOnly, to.sin_addr)) return false;
    msghdr message{};
    // msghdr and iovec have no const pointers, though sendmsg only reads through them.
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof(to);
    message.msg_iov = parts;
    message.msg_iovlen = count;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += parts[i].iov_len;
    // An error returns -1, which matches no total, so it counts as not sent.
    return sendmsg(sock, &message, 0) == static_cast<ssize_t>(total);
}

bool SendDatagram(int sock, bool loopbackOnly, const sockaddr_in& to, const std::vector<uint8_t>& datagram) {
    iovec part{const_cast<uint8_t*>(datagram.data()), datagram.size()};
    return SendParts(sock, loopbackOnly, to, &part, 1);
}

uint64_t TicksAt(steady_clock::time_point time, uint64_t frequency) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    // 128 bits hold the product for any frequency; the steady clock never reads negative.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(nanoseconds) * frequency / 1000000000u);
}

}  // namespace

FakeServer::FakeServer(ServerConfig config) : mConfig(std::move(config)) {}

// Needed even when the caller forgot to stop: destroying a std::thread that is still joinable ends
// the program.
FakeServer::~FakeServer() { Stop(); }

// Sets up in an order later steps depend on: settings, sockets, cleared state, and the receive
// thread last. On a failure before that, `fail` closes whatever was opened and Error() tells why.
// After Stop the server can be started again.
bool FakeServer::Start() {
    if (mReceiveThread.joinable()) {
        mError = "the server already runs";
        return false;
    }
    std::string bindText, broadcastText;
    uint16_t commandPort, dataPort;
    {
        // Copied under the lock because Configure may change them from another thread. These
        // settings are read here alone, so changing the bind address or the ports later has no
        // effect until the next Start.
        std::lock_guard<std::mutex> lock(mMutex);
        bindText = mConfig.bindAddress;
        broadcastText = mConfig.broadcastAddress;
        commandPort = mConfig.commandPort;
        dataPort = mConfig.info.dataPort;
    }
    const auto at = [](const std::string& address, uint16_t port) { return address + ":" + std::to_string(port); };
    const auto fail = [this](const std::string& what) {
        // errno is turned to text before CloseSockets, whose close calls could change it.
        mError = what + ": " + std::strerror(errno);
        CloseSockets();
        return false;
    };
    const auto bindAddress = ParseAddress(bindText);
    const auto broadcastAddress = ParseAddress(broadcastText);
    if (!bindAddress || (!broadcastText.empty() && !broadcastAddress)) {
        // Parsing leaves no dependable errno, so one is set for `fail` to describe. When both
        // texts are unreadable, the bind address is the one named.
        errno = EINVAL;
        return fail("unreadable address \"" + (bindAddress ? broadcastText : bindText) + "\"");
    }
    // Decides where every later send may go, so it is set before any socket exists.
    mLoopbackOnly = IsLoopback(*bindAddress);

    mCommandSocket = OpenSocket(*bindAddress, commandPort);
    if (mCommandSocket < 0) return fail("cannot bind the command socket to " + at(bindText, commandPort));
    // With a configured port of 0 the real number is known only after the bind.
    mCommandPort = BoundPort(mCommandSocket);

    mDataSocket = OpenSocket(*bindAddress, dataPort);
    if (mDataSocket < 0) return fail("cannot bind the data socket to " + at(bindText, dataPort));
    mDataPort = BoundPort(mDataSocket);
    // TTL 0 keeps multicast on this host; a server bound elsewhere uses 1, which reaches the local
    // network but passes no router.
    if (!SetMulticastOptions(mDataSocket, *bindAddress, mLoopbackOnly ? 0 : 1)) {
        return fail("cannot set the multicast options");
    }

    if (broadcastAddress) {
        // Listens on the command port the server really got, as the configured one may be 0. It is
        // just for receiving: replies go out through the command socket.
        mBroadcastSocket = OpenSocket(*broadcastAddress, mCommandPort);
        if (mBroadcastSocket < 0) return fail("cannot bind the broadcast socket to " + at(broadcastText, mCommandPort));
    }

    {
        // A restart begins with no clients, records or counts from the run before.
        std::lock_guard<std::mutex> lock(mMutex);
        mClient.reset();
        mClients.clear();
        mHasStreamedFrame = false;
        mStreamFailures = {};
        mRecords.clear();
        mCounts.clear();
        mDropped = 0;
    }
    // Written without the lock, as the receive thread that uses these members has not started yet.
    mConnectAttempts = 0;
    mReceiveBuffer.resize(VORTAN_MAX_PACKET_SIZE);
    mError.clear();
    // Must be cleared before the thread starts; left over from an earlier Stop, it would end the
    // loop at once.
    mStopReceiving = false;
    mReceiveThread = std::thread(&FakeServer::ReceiveLoop, this);
    return true;
}

// Threads first, sockets last: a closed descriptor's number can be given to another file, and a
// thread still running would then use that one. Calling it again, or before Start, does nothing.
void FakeServer::Stop() {
    StopStreaming();
    if (mReceiveThread.joinable()) {
        mStopReceiving = true;
        mReceiveThread.join();
    }
    CloseSockets();
}

void FakeServer::CloseSockets() {
    for (int* sock : {&mCommandSocket, &mDataSocket, &mBroadcastSocket}) {
        // The -1 set afterwards keeps a second call from closing a reused number and makes
        // SendParts refuse the socket.
        if (*sock >= 0) close(*sock);
        *sock = -1;
    }
}

// Uses the bound data port, not the configured one, so it gives a true port only after a
// successful Start.
Endpoint FakeServer::MulticastDestination() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return ToEndpoint(SocketAddress(GroupAddress(mConfig.info.multicastGroup), mDataPort));
}

// The sender of the latest answered connect, which may differ from the client heard most recently:
// a keepalive does not change it.
std::optional<Endpoint> FakeServer::Client() const {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mClient) return std::nullopt;
    return ToEndpoint(*mClient);
}

std::vector<Endpoint> FakeServer::Clients() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Endpoint> clients;
    for (const StreamClient& client : mClients) clients.push_back(ToEndpoint(client.address));
    return clients;
}

// `change` runs under mMutex, which is not recursive, so it must not call a method of this server
// that locks. Settings read per message or per frame apply from the next one.
void FakeServer::Configure(const std::function<void(ServerConfig&)>& change) {
    std::lock_guard<std::mutex> lock(mMutex);
    change(mConfig);
}

uint64_t FakeServer::ClockTicks() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return ClockAt(steady_clock::now());
}

// The caller holds mMutex, since this reads mConfig. A configured clock replaces the tick
// computation and also runs under the lock.
uint64_t FakeServer::ClockAt(steady_clock::time_point time) const {
    return mConfig.clock ? mConfig.clock(time) : TicksAt(time, mConfig.info.clockFrequency);
}

// Copies the matching records still kept, oldest first. Older ones may have been dropped for
// recordLimit, so Count can be larger than this list.
std::vector<ReceivedMessage> FakeServer::Received(uint16_t message) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<ReceivedMessage> matching;
    std::copy_if(mRecords.begin(), mRecords.end(), std::back_inserter(matching),
                 [message](const ReceivedMessage& received) { return received.message == message; });
    return matching;
}

size_t FakeServer::Count(uint16_t message) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mCounts.find(message);
    return found == mCounts.end() ? 0 : found->second;
}

// `count` is a total since Start, not since this call: if 2 are wanted and 2 have already come, it
// returns true at once. False means the time ran out.
bool FakeServer::WaitForMessage(uint16_t message, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mRecorded.wait_for(lock, timeout, [&] {
        const auto found = mCounts.find(message);
        return found != mCounts.end() && found->second >= count;
    });
}

size_t FakeServer::DroppedDatagrams() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDropped;
}

void FakeServer::ReceiveLoop() {
    // Without a broadcast socket the second entry holds -1, and a count of 1 keeps poll and the
    // loop below away from it.
    pollfd sockets[2] = {{mCommandSocket, POLLIN, 0}, {mBroadcastSocket, POLLIN, 0}};
    const nfds_t count = mBroadcastSocket >= 0 ? 2 : 1;
    while (!mStopReceiving) {
        if (poll(sockets, count, kReceiveWaitMilliseconds) > 0) {
            for (nfds_t i = 0; i < count; ++i) {
                if (sockets[i].revents & POLLIN) ReadDatagram(sockets[i].fd, i == 1);
            }
        }
        // Runs after a timeout as well as after traffic, so a client that falls silent is dropped
        // even when no datagram arrives.
        DropSilentClients();
    }
}

// Called from Answer with mMutex held. It renews a known client or adds a new one; clientEvent
// runs under the lock, so it must not call back into a locking method.
void FakeServer::HeardFrom(const sockaddr_in& sender, steady_clock::time_point arrival) {
    const auto known = std::find_if(mClients.begin(), mClients.end(),
                                    [&](const StreamClient& client) { return SameAddress(client.address, sender); });
    if (known != mClients.end()) {
        known->lastHeard = arrival;
        return;
    }
    // When the list is full, the client with the oldest lastHeard makes room. Its leaving is
    // reported before the newcomer's arrival, and mClient is cleared if it pointed there.
    if (mClients.size() >= kMaxClients) {
        const auto silent = std::min_element(mClients.begin(), mClients.end(),
                                             [](const auto& a, const auto& b) { return a.lastHeard < b.lastHeard; });
        if (mConfig.clientEvent) mConfig.clientEvent(ToEndpoint(silent->address), false);
        if (mClient && SameAddress(*mClient, silent->address)) mClient.reset();
        mClients.erase(silent);
    }
    mClients.push_back({sender, arrival});
    if (mConfig.clientEvent) mConfig.clientEvent(ToEndpoint(sender), true);
}

void FakeServer::DropSilentClients() {
    std::lock_guard<std::mutex> lock(mMutex);
    // In multicast mode the stream goes to the group and needs no client list; a timeout of 0 or
    // less keeps clients for good.
    if (mConfig.info.multicast || mConfig.clientTimeout.count() <= 0) return;
    // With a timeout of 10 seconds, a client last heard exactly 10 seconds ago still stays.
    const auto deadline = steady_clock::now() - mConfig.clientTimeout;
    // A partition and not remove_if, which would leave the tail unspecified: the dropped clients
    // are still needed for their events below. The stable form keeps the others in order.
    const auto silent = std::stable_partition(mClients.begin(), mClients.end(),
                                              [&](const StreamClient& client) { return client.lastHeard >= deadline; });
    for (auto client = silent; client != mClients.end(); ++client) {
        if (mConfig.clientEvent) mConfig.clientEvent(ToEndpoint(client->address), false);
        if (mClient && SameAddress(*mClient, client->address)) mClient.reset();
    }
    mClients.erase(silent, mClients.end());
}

void FakeServer::ReadDatagram(int sock, bool viaBroadcast) {
    sockaddr_in sender{};
    socklen_t senderLength = sizeof(sender);
    const ssize_t received = recvfrom(sock, mReceiveBuffer.data(), mReceiveBuffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&sender), &senderLength);
    // Taken right after the read, so the echo answer does not include time spent waiting for the
    // lock.
    const auto arrival = steady_clock::now();
    if (received < 0) return;
    const uint8_t* bytes = mReceiveBuffer.data();
    const size_t size = static_cast<size_t>(received);
    constexpr size_t kHeader = VORTAN_PACKET_HEADER_SIZE;
    // The length field at byte 2 must equal the bytes after the header: a field of 8 with 7 or 9
    // bytes following is dropped. The size test comes first, so the field is not read from old
    // buffer contents.
    if (size < kHeader || size != kHeader + VortanWire::LoadLE<uint16_t>(bytes + sizeof(uint16_t))) {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mDropped;
        return;
    }
    const uint16_t message = VortanWire::LoadLE<uint16_t>(bytes);
    const uint8_t* payload = bytes + kHeader;
    const size_t payloadSize = size - kHeader;
    Answer(message, payload, payloadSize, sender, arrival);
    // Recorded after answering, so when WaitForMessage wakes, any reply has already been handed to
    // the socket. The payload is copied because the buffer is reused for the next datagram.
    Record({message, std::vector<uint8_t>(payload, payload + payloadSize), ToEndpoint(sender), viaBroadcast, arrival});
}

void FakeServer::Answer(uint16_t message, const uint8_t* payload, size_t size, const sockaddr_in& sender,
                        steady_clock::time_point arrival) {
    // Held for the whole answer, so a reply is built from one state of the config. The `respond`
    // callback therefore runs under the lock too.
    std::lock_guard<std::mutex> lock(mMutex);
    const ServerConfig& config = mConfig;
    const VortanProtocol::Version version{config.info.protocolVersion[0], config.info.protocolVersion[1]};
    const auto reply = [&](uint16_t answer, const std::vector<uint8_t>& answerPayload) {
        SendPacket(mCommandSocket, sender, answer, answerPayload);
    };
    const auto serverInfo = [&] {
        ServerInfo info = config.info;
        // Clients learn the bound data port, as the configured one may be 0.
        info.dataPort = mDataPort;
        if (!config.recordedServerInfo) return ServerInfoPayload(info);
        // A recorded answer is copied before the connection details are stored into it, so the one
        // in the config stays unchanged.
        std::vector<uint8_t> payload = *config.recordedServerInfo;
        StoreConnectionInfo(payload, info);
        return payload;
    };
    switch (message) {
        case VOR_CONNECT:
            ++mConnectAttempts;
            // With answerConnectFrom 3, the first two connects are ignored and the third is
            // answered; with 0 or less none is. An ignored connect does not register the client
            // either.
            if (config.answerConnectFrom <= 0 || mConnectAttempts < config.answerConnectFrom) return;
            mClient = sender;
            HeardFrom(sender, arrival);
            reply(VOR_SERVERINFO, serverInfo());
            return;
        case VOR_KEEPALIVE:  // also takes back a client dropped for its silence
            HeardFrom(sender, arrival);
            return;
        case VOR_DISCOVERY:
            // Any other setting sends nothing, so the client sees no answer to its discovery.
            if (config.discovery == Discovery::Answer) reply(VOR_SERVERINFO, serverInfo());
            if (config.discovery == Discovery::Legacy) reply(VOR_UNRECOGNIZED_REQUEST, {});
            return;
        case VOR_ECHOREQUEST:
            if (size != VortanWire::kEchoRequestBytes || !config.answerEchoes) return;
            // Returns the client's own value beside the server clock at the moment the request
            // arrived.
            reply(VOR_ECHORESPONSE, EchoResponsePayload(VortanWire::LoadLE<uint64_t>(payload), ClockAt(arrival)));
            return;
        case VOR_REQUEST: {
            if (!config.answerRequests) return;
            std::string text;
            if (!ReadRequestText(payload, size, text)) {
                reply(VOR_UNRECOGNIZED_REQUEST, {});
                return;
            }
            // A fixed response wins over the `respond` callback; text that neither knows gets the
            // unrecognized answer.
            const auto known = config.responses.find(text);
            if (known != config.responses.end()) {
                reply(VOR_RESPONSE, known->second);
                return;
            }
            const auto answer = config.respond ? config.respond(text) : std::nullopt;
            if (answer) {
                reply(VOR_RESPONSE, *answer);
            } else {
                reply(VOR_UNRECOGNIZED_REQUEST, {});
            }
            return;
        }
        case VOR_REQUEST_MODELDEF:
            // A recorded payload is sent as it is, whatever the configured version; written
            // descriptions follow that version.
            reply(VOR_MODELDEF, config.recordedDescriptions
                                    ? *config.recordedDescriptions
                                    : VortanProtocol::WriteDescriptions(config.descriptions, version));
            return;
        case VOR_REQUEST_FRAMEOFDATA:
            // Until a first frame has been streamed there is nothing to repeat, so the configured
            // polled frame is sent even with pollStreamedFrame on.
            if (config.pollStreamedFrame && mHasStreamedFrame) {
                reply(VOR_FRAMEOFDATA, mStreamedFrame);
            } else {
                reply(VOR_FRAMEOFDATA, VortanProtocol::WriteFrame(config.polledFrame, version));
            }
            return;
        default:  // everything else is only recorded
            return;
    }
}

void FakeServer::Record(ReceivedMessage received) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Counts are not trimmed with the records: after 5 messages and a recordLimit of 3, the last 3
    // are kept and the count is 5.
    ++mCounts[received.message];
    mRecords.push_back(std::move(received));
    while (mRecords.size() > mConfig.recordLimit) mRecords.pop_front();
    mRecorded.notify_all();
}

bool FakeServer::SendFrame(const VortanProtocol::Frame& frame) {
    VortanProtocol::Version version;
    {
        // Just the version is read under the lock. The frame is then written outside it, so a
        // large frame does not hold up the receive thread.
        std::lock_guard<std::mutex> lock(mMutex);
        version = {mConfig.info.protocolVersion[0], mConfig.info.protocolVersion[1]};
    }
    std::vector<uint8_t> payload = VortanProtocol::WriteFrame(frame, version);
    // Tested before the cast below, which would otherwise cut a larger size to 16 bits.
    if (payload.size() > VORTAN_MAX_PAYLOAD_SIZE) return false;
    auto header = PacketHeader(VOR_FRAMEOFDATA, static_cast<uint16_t>(payload.size()));
    iovec parts[2] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
    std::lock_guard<std::mutex> lock(mMutex);
    const bool sent = SendToStream(parts, 2);
    if (mConfig.pollStreamedFrame) {
        // Kept for polling whether or not the send worked. The swap hands over the buffer without
        // a copy.
        mStreamedFrame.swap(payload);
        mHasStreamedFrame = true;
    }
    return sent;
}

// Sends the bytes unchanged and unchecked, so a malformed datagram can go out.
bool FakeServer::SendRawStream(const std::vector<uint8_t>& datagram) {
    iovec part{const_cast<uint8_t*>(datagram.data()), datagram.size()};
    std::lock_guard<std::mutex> lock(mMutex);
    const bool sent = SendToStream(&part, 1);
    constexpr size_t kHeader = VORTAN_PACKET_HEADER_SIZE;
    // A raw datagram that is a frame also becomes the polled one, without its header. The size
    // test keeps the read inside the buffer.
    if (mConfig.pollStreamedFrame && datagram.size() >= kHeader &&
        VortanWire::LoadLE<uint16_t>(datagram.data()) == VOR_FRAMEOFDATA) {
        mStreamedFrame.assign(datagram.begin() + kHeader, datagram.end());
        mHasStreamedFrame = true;
    }
    return sent;
}

// Under the lock, which keeps the client list still without copying it for each frame.
bool FakeServer::SendToStream(iovec* parts, size_t count) {
    const auto sendTo = [&](const sockaddr_in& to) {
        // Cleared so that a refusal by SendParts, which sets no errno, can be told from a system
        // error in the text below.
        errno = 0;
        if (SendParts(mDataSocket, mLoopbackOnly, to, parts, count)) return true;
        // Only the first failure is described; later ones just raise the count.
        if (mStreamFailures.count++ == 0) {
            mStreamFailures.first = "cannot send the stream to " + ToEndpoint(to).address + ":" +
                                    std::to_string(ntohs(to.sin_port)) + ": " +
                                    (errno ? std::strerror(errno) : "not allowed from a loopback address");
        }
        return false;
    };
    if (mConfig.info.multicast) return sendTo(SocketAddress(GroupAddress(mConfig.info.multicastGroup), mDataPort));
    bool sent = !mClients.empty();
    // sendTo stands left of &&, so a failure for one client does not skip the rest. The result is
    // true only when there are clients and all of them were served.
    for (const StreamClient& client : mClients) sent = sendTo(client.address) && sent;
    return sent;
}

FakeServer::StreamFailures FakeServer::StreamSendFailures() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStreamFailures;
}

// Goes to the client of the latest answered connect. `from` picks the source port, by which a
// unicast client can tell stream from command traffic. The address is copied, so the send itself
// runs without the lock.
bool FakeServer::SendRawToClient(const std::vector<uint8_t>& datagram, Channel from) {
    std::optional<sockaddr_in> to;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        to = mClient;
    }
    return to && SendDatagram(from == Channel::Command ? mCommandSocket : mDataSocket, mLoopbackOnly, *to, datagram);
}

// Sends to the group even when the config says unicast.
bool FakeServer::SendRawMulticast(const std::vector<uint8_t>& datagram) {
    sockaddr_in to;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        to = SocketAddress(GroupAddress(mConfig.info.multicastGroup), mDataPort);
    }
    return SendDatagram(mDataSocket, mLoopbackOnly, to, datagram);
}

bool FakeServer::SendPacket(int sock, const sockaddr_in& to, uint16_t message, const std::vector<uint8_t>& payload) {
    // An oversized payload is not sent at all, and the replies in Answer ignore the result, so the
    // client then gets nothing.
    if (payload.size() > VORTAN_MAX_PAYLOAD_SIZE) return false;
    auto header = PacketHeader(message, static_cast<uint16_t>(payload.size()));
    iovec parts[2] = {{header.data(), header.size()}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
    return SendParts(sock, mLoopbackOnly, to, parts, 2);
}

bool FakeServer::StartStreaming(double framesPerSecond, VortanProtocol::Frame first, FrameUpdate update) {
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    // A stream that was started must be stopped before the next one.
    if (!(framesPerSecond >= kSlowestStream && framesPerSecond <= kFastestStream) || mStreamThread.joinable()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mStreamMutex);
        mStopStream = false;
    }
    mFramesStreamed = 0;
    // The thread keeps its own frame and update function, so the caller's may go away.
    mStreamThread = std::thread(&FakeServer::StreamLoop, this, framesPerSecond, std::move(first), std::move(update));
    return true;
}

void FakeServer::StopStreaming() {
    if (!mStreamThread.joinable()) return;
    {
        // Set under the mutex the stream waits with; otherwise the wake could fall between its
        // check of the flag and its wait and be missed.
        std::lock_guard<std::mutex> lock(mStreamMutex);
        mStopStream = true;
    }
    mStreamWake.notify_all();
    mStreamThread.join();
}

void FakeServer::StreamLoop(double framesPerSecond, VortanProtocol::Frame frame, const FrameUpdate& update) {
    const auto period =
        std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(1 / framesPerSecond));
    auto due = steady_clock::now();
    for (uint64_t index = 0;; ++index) {
        // The first frame goes out as given; `update` is called from index 1 on and then has to
        // set the frame number itself.
        if (index > 0) {
            if (update) {
                update(frame, index);
            } else {
                // Counting in unsigned avoids signed overflow: 2147483647 is followed by
                // -2147483648.
                frame.frameNumber = static_cast<int32_t>(static_cast<uint32_t>(frame.frameNumber) + 1);  // wraps
            }
        }
        if (SendFrame(frame)) ++mFramesStreamed;
        // Due times from the start, so that slow sends do not lower the rate.
        due += period;
        std::unique_lock<std::mutex> lock(mStreamMutex);
        // True means a stop, false that the next frame is due. With a 10 ms period and a first
        // send of 25 ms, the frames due at 10 and 20 ms follow at once and the one due at 30 ms is
        // on time.
        if (mStreamWake.wait_until(lock, due, [this] { return mStopStream; })) return;
    }
}

// The port was free at the time of the call and is not reserved, since the probe is closed before
// returning. 0 means that none was found.
uint16_t FreeUdpPort() {
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    const int probe = OpenSocket(loopback, 0);
    if (probe < 0) return 0;
    const uint16_t port = BoundPort(probe);
    close(probe);
    return port;
}

bool SendFrom(const Endpoint& source, const Endpoint& destination, const std::vector<uint8_t>& datagram) {
    const auto from = ParseAddress(source.address);
    const auto to = SocketAddress(destination);
    // The source must be a loopback address, and passing true to SendDatagram below limits the
    // destination to this host or a multicast group.
    if (!from || !IsLoopback(*from) || !to) return false;
    const int sock = OpenSocket(*from, source.port);
    if (sock < 0) return false;
    // The multicast options are set for any destination; they have no effect on a unicast one.
    const bool sent =
        SetMulticastOptions(sock, in_addr{htonl(INADDR_LOOPBACK)}, 0) && SendDatagram(sock, true, *to, datagram);
    close(sock);
    return sent;
}

}  // namespace VortanServer
