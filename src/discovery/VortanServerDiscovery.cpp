// Server discovery: one broadcast socket per running IPv4 interface and one thread that
// resends the request, reads the answers and reports each new server.
#include "VortanServerDiscovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "VortanPacket.h"
#include "log/Log.h"
#include "net/Datagram.h"
#include "net/Sockets.h"
#include "threads/Listener.h"
#include "wire/MessageCodec.h"

namespace {

using std::chrono::steady_clock;

// The port of the addresses in interface pairs before a start gives them the server port.
constexpr uint16_t kInterfacePort = 1513;
constexpr int kSendBufferBytes = 1000000;
constexpr int kWaitMilliseconds = 100;
constexpr auto kResendInterval = std::chrono::seconds(5);

in_addr AddressOf(const sockaddr* address) { return reinterpret_cast<const sockaddr_in*>(address)->sin_addr; }

// The two requests never change: built once, they cost neither stack (a packet is 64 KiB)
// nor an allocation per send.
struct Requests {
    sPacket discovery;
    sPacket connect;
    Requests() {
        VortanWire::BuildClientHello(discovery, VOR_DISCOVERY, nullptr);
        VortanWire::BuildClientHello(connect, VOR_CONNECT, nullptr);
    }
};

const Requests& TheRequests() {
    static const Requests requests;
    return requests;
}

// One datagram to `to`; a failed send is reported and otherwise ignored.
void Send(int sock, const sockaddr_in& to, const sPacket& packet) {
    VortanHelper::SendToAddress(sock, ntohs(to.sin_port), to.sin_addr, reinterpret_cast<const char*>(&packet),
                                VortanWire::WireSize(packet));
}

// Dotted text into a zeroed field of 16 characters, which any IPv4 address fits.
void CopyDotted(char (&field)[16], in_addr address) {
    const VortanNet::DottedAddress dotted = VortanNet::ToDotted(address);
    std::memcpy(field, dotted.text, std::strlen(dotted.text) + 1);
}

bool ReportStartFailure(const std::exception& failure) {
    VortanHelper::LogMessage(Verbosity_Error, "Server Discovery: Unable to start: %s", failure.what());
    return false;
}

}  // namespace

// Lock order: mMutex, then mServersMutex; the discovery thread takes mServersMutex alone.
class DiscoveryEngine {
public:
    using InterfaceBroadcast = VortanServerDiscovery::InterfaceBroadcast;

    DiscoveryEngine() { VortanHelper::InitializeSockets(); }
    ~DiscoveryEngine();
    DiscoveryEngine(const DiscoveryEngine&) = delete;
    DiscoveryEngine& operator=(const DiscoveryEngine&) = delete;

    void SetServerDiscoveredCallback(VortanServerDiscoveredCallback callback, void* context);
    bool StartDiscovery(const std::vector<InterfaceBroadcast>& interfaces);
    void EndDiscovery();
    std::vector<sVortanDiscoveredServer> GetAllDiscoveredServers() const;

private:
    struct OutstandingBroadcast {
        sockaddr_in localSockAddr;
        sockaddr_in broadcastSockAddr;
        int socket;
        std::vector<sVortanDiscoveredServer> servers;  // appended under mServersMutex
        bool connectFollowupSent;                      // discovery thread only, once running
    };

    // What the discovery thread runs: its start, a readable socket, the end of each wait.
    void DiscoveryThreadProc();
    void HandleDatagram(OutstandingBroadcast& broadcast, sPacket& packet);
    void ResendWhenDue();
    void SendDiscoveryPackets() const;

    VortanServerDiscoveredCallback mCallback = nullptr;
    void* mCallbackContext = nullptr;
    // Grows only while no discovery thread runs.
    std::vector<OutstandingBroadcast> mBroadcasts;
    // Serialises the starts and ends; never taken by the discovery thread.
    std::recursive_mutex mMutex;
    // Guards the growth of mBroadcasts and of each server list against the copies, which
    // take no other lock: a copy made by the callback never waits for an EndDiscovery that
    // waits for the callback.
    mutable std::mutex mServersMutex;
    // The discovery thread's: the receive buffer (a packet is 64 KiB) and the last send.
    std::unique_ptr<sPacket> mPacket;
    std::chrono::steady_clock::time_point mLastSendTime{};
    VortanThreads::Listener mListener;
};

DiscoveryEngine::~DiscoveryEngine() {
    EndDiscovery();
    for (const OutstandingBroadcast& broadcast : mBroadcasts) VortanHelper::CloseSocket(broadcast.socket);
    VortanHelper::UninitializeSockets();
}

void DiscoveryEngine::SetServerDiscoveredCallback(VortanServerDiscoveredCallback callback, void* context) {
    mCallback = callback;
    mCallbackContext = context;
}

bool DiscoveryEngine::StartDiscovery(const std::vector<InterfaceBroadcast>& interfaces) {
    EndDiscovery();
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (interfaces.empty()) return false;
    try {
        {
            // Reserved before any socket exists, so that no append below can fail.
            std::lock_guard<std::mutex> serversLock(mServersMutex);
            mBroadcasts.reserve(mBroadcasts.size() + interfaces.size());
        }
        for (const InterfaceBroadcast& pair : interfaces) {
            // Made outside the lock: a failure is logged, and the log callback may copy the
            // records.
            const int sock = VortanHelper::CreateSocketForBroadcasting(pair.first.sin_addr.s_addr, 0, kSendBufferBytes);
            if (sock == VortanHelper::VORTAN_INVALID_SOCKET) continue;
            std::lock_guard<std::mutex> serversLock(mServersMutex);
            mBroadcasts.push_back({pair.first, pair.second, sock, {}, false});
        }
        if (mBroadcasts.empty()) return false;
        if (!mPacket) mPacket.reset(new sPacket());
        VortanThreads::Listener::Loop loop;
        loop.owner = "Server Discovery:";
        // The broadcasts do not change while the thread runs.
        for (const OutstandingBroadcast& broadcast : mBroadcasts) loop.sockets.push_back(broadcast.socket);
        loop.wait = std::chrono::milliseconds(kWaitMilliseconds);
        loop.begin = [this] { DiscoveryThreadProc(); };
        loop.readable = [this](size_t socket) { HandleDatagram(mBroadcasts[socket], *mPacket); };
        loop.pass = [this] { ResendWhenDue(); };
        mLastSendTime = steady_clock::now();
        SendDiscoveryPackets();
        return mListener.Start(std::move(loop));
    } catch (const std::exception& failure) {
        return ReportStartFailure(failure);
    }
}

void DiscoveryEngine::EndDiscovery() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mListener.Stop();
}

std::vector<sVortanDiscoveredServer> DiscoveryEngine::GetAllDiscoveredServers() const {
    std::lock_guard<std::mutex> lock(mServersMutex);
    std::vector<sVortanDiscoveredServer> all;
    for (const OutstandingBroadcast& broadcast : mBroadcasts) {
        all.insert(all.end(), broadcast.servers.begin(), broadcast.servers.end());
    }
    return all;
}

void DiscoveryEngine::SendDiscoveryPackets() const {
    for (const OutstandingBroadcast& broadcast : mBroadcasts) {
        Send(broadcast.socket, broadcast.broadcastSockAddr, TheRequests().discovery);
    }
}

void DiscoveryEngine::DiscoveryThreadProc() { VortanHelper::SetCurrentThreadName("Server Discovery Thread"); }

void DiscoveryEngine::ResendWhenDue() {
    if (steady_clock::now() - mLastSendTime <= kResendInterval) return;
    mLastSendTime = steady_clock::now();
    SendDiscoveryPackets();
}

void DiscoveryEngine::HandleDatagram(OutstandingBroadcast& broadcast, sPacket& packet) {
    sockaddr_in sender{};
    int received = 0;
    const VortanNet::ReceiveStatus status = VortanNet::ReceivePacket(broadcast.socket, packet, sender, received);
    // Any host may answer a broadcast, so every mis-sized reply is worth its warning.
    if (status == VortanNet::ReceiveStatus::LengthMismatch) VortanNet::LogLengthMismatch(packet, received, sender);
    if (status != VortanNet::ReceiveStatus::Accepted) return;

    if (packet.iMessage == VOR_UNRECOGNIZED_REQUEST) {
        if (broadcast.connectFollowupSent) return;
        broadcast.connectFollowupSent = true;
        VortanHelper::LogMessage(Verbosity_Debug,
                                 "Server Discovery: Received VOR_UNRECOGNIZED_REQUEST from legacy server on %s; "
                                 "sending followup VOR_CONNECT",
                                 VortanNet::ToDotted(broadcast.localSockAddr.sin_addr).text);
        Send(broadcast.socket, broadcast.broadcastSockAddr, TheRequests().connect);
        return;
    }
    if (packet.iMessage != VOR_SERVERINFO) return;

    // A server is known per interface by its address alone; only this thread appends, so
    // the look-up needs no lock.
    uint8_t senderOctets[4];
    std::memcpy(senderOctets, &sender.sin_addr, sizeof(senderOctets));
    const bool known =
        std::any_of(broadcast.servers.begin(), broadcast.servers.end(), [&](const sVortanDiscoveredServer& server) {
            return std::memcmp(server.serverDescription.HostAddress, senderOctets, sizeof(senderOctets)) == 0;
        });
    if (known) return;

    sVortanDiscoveredServer server{};
    // A reply too short for the base form describes no server.
    if (!VortanWire::ReadServerInfo(packet, server.serverDescription)) return;
    server.serverDescription.HostPresent = true;
    std::memcpy(server.serverDescription.HostAddress, senderOctets, sizeof(senderOctets));
    CopyDotted(server.localAddress, broadcast.localSockAddr.sin_addr);
    CopyDotted(server.serverAddress, sender.sin_addr);
    server.serverCommandPort = ntohs(broadcast.broadcastSockAddr.sin_port);

    // Stored before its callback runs, so that the records read during or after the callback
    // hold the server it reports. Neither a failed append nor the application's callback may
    // end this thread.
    try {
        {
            std::lock_guard<std::mutex> lock(mServersMutex);
            broadcast.servers.push_back(server);
        }
        if (mCallback) {
            const VortanHelper::LogFloodLimit::ApplicationCode application;
            mCallback(&server, mCallbackContext);
        }
    } catch (const std::exception& failure) {
        VortanHelper::LogMessage(Verbosity_Error, "Server Discovery: Server %s: %s", server.serverAddress,
                                 failure.what());
    } catch (...) {
        VortanHelper::LogMessage(Verbosity_Error, "Server Discovery: Server %s: unknown exception",
                                 server.serverAddress);
    }
}

VortanServerDiscovery::VortanServerDiscovery() : mEngine(std::make_unique<DiscoveryEngine>()) {}

VortanServerDiscovery::~VortanServerDiscovery() = default;

void VortanServerDiscovery::SetServerDiscoveredCallback(VortanServerDiscoveredCallback callback, void* context) {
    mEngine->SetServerDiscoveredCallback(callback, context);
}

bool VortanServerDiscovery::StartDiscovery(uint16_t port) {
    if (port == 0) port = VORTAN_DEFAULT_COMMAND_PORT;
    try {
        std::vector<InterfaceBroadcast> interfaces = GetAllInterfaceBroadcasts();
        for (InterfaceBroadcast& pair : interfaces) pair.second.sin_port = htons(port);
        return mEngine->StartDiscovery(interfaces);
    } catch (const std::exception& failure) {
        return ReportStartFailure(failure);
    }
}

bool VortanServerDiscovery::StartDiscovery(const std::vector<InterfaceBroadcast>& interfaces) {
    return mEngine->StartDiscovery(interfaces);
}

bool VortanServerDiscovery::EndDiscovery() {
    mEngine->EndDiscovery();
    return true;
}

std::vector<sVortanDiscoveredServer> VortanServerDiscovery::GetAllDiscoveredServers() const {
    return mEngine->GetAllDiscoveredServers();
}

std::vector<VortanServerDiscovery::InterfaceBroadcast> VortanServerDiscovery::GetAllInterfaceBroadcasts() const {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        std::perror("getifaddrs");
        return {};
    }
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> release(list, &freeifaddrs);
    std::vector<InterfaceBroadcast> pairs;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_RUNNING) ||
            !entry->ifa_netmask) {
            continue;
        }
        const in_addr local = AddressOf(entry->ifa_addr);
        const in_addr netmask = AddressOf(entry->ifa_netmask);
        // Derived from the netmask rather than read from the entry, which not every
        // interface fills in.
        const in_addr broadcast{~netmask.s_addr | local.s_addr};
        pairs.emplace_back(VortanHelper::MakeSocketAddress(local.s_addr, kInterfacePort),
                           VortanHelper::MakeSocketAddress(broadcast.s_addr, kInterfacePort));
        VortanHelper::LogMessage(Verbosity_Debug,
                                 "Server Discovery: Discovering on interface '%s' (Local %s, subnet %s, broadcast %s)",
                                 entry->ifa_name, VortanNet::ToDotted(local).text, VortanNet::ToDotted(netmask).text,
                                 VortanNet::ToDotted(broadcast).text);
    }
    return pairs;
}
