// Socket helpers. Every datagram here goes to 127.0.0.1 only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>

#include "LogCapture.h"
#include "net/Sockets.h"

namespace {

using namespace VortanHelper;

// Exercises the socket helpers on real kernel sockets: creating, sizing, sending, joining a group,
// choosing a local address and closing. The tests bind to a port the kernel picks, read the
// outcome back with calls such as getsockname and getsockopt, and compare the log through a
// LogCapture. Addresses stay in network byte order, while ports are converted to host order before
// they are passed to a helper. Checks that depend on the host, such as buffer limits or multicast
// routes, look at its state first and then skip or adapt.
constexpr uint32_t kNoAddress = 0xFFFFFFFF;

// The address starts zeroed and the result of inet_pton is not looked at, so text that does not
// parse gives 0.0.0.0. Pass it only literals known to be valid.
in_addr Address(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address;
}

const uint32_t kLoopback = Address("127.0.0.1").s_addr;

// Closes what a test opened, whatever way it ends.
struct OwnedSocket {
    // Keep one object per descriptor, because a copy would close the same number a second time.
    int fd;
    ~OwnedSocket() {
        if (fd >= 0) close(fd);
    }
};

sockaddr_in LocalName(int sock) {
    sockaddr_in name{};
    socklen_t length = sizeof(name);
    getsockname(sock, reinterpret_cast<sockaddr*>(&name), &length);
    return name;
}

bool ReadableWithin(int sock, int milliseconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    timeval timeout{0, milliseconds * 1000};
    // select wants the highest descriptor plus one. It returns 1 when the socket is readable, 0 on
    // a timeout and -1 on an error, so the last two both give false.
    return select(sock + 1, &readable, nullptr, nullptr, &timeout) == 1;
}

// A loopback port nobody holds at the moment.
uint16_t FreeLoopbackPort() {
    // Port 0 lets the kernel choose. The probe closes on return, so the port is released and not
    // reserved, and a caller should bind it promptly.
    OwnedSocket probe{CreateUDPSocket(kLoopback, 0, 0x10000)};
    return ntohs(LocalName(probe.fd).sin_port);
}

// net.core.rmem_max or wmem_max; -1 when unreadable or too large to request twice over.
int BufferLimit(int option) {
    std::ifstream file(option == SO_RCVBUF ? "/proc/sys/net/core/rmem_max" : "/proc/sys/net/core/wmem_max");
    long limit = -1;
    // Callers compute limit * 2 as an int, which would overflow for a limit above INT_MAX / 2.
    if (!(file >> limit) || limit <= 0 || limit > INT_MAX / 2) return -1;
    return static_cast<int>(limit);
}

// Gives the line expected from a failed socket call. For EBADF, which is 9 on Linux, it starts
// with "Socket error 9: " and ends with the system's text.
std::string SocketErrorLine(int error) { return "Socket error " + std::to_string(error) + ": " + std::strerror(error); }

TEST(IPAddressStringToAddr, AcceptsOnlyDottedIPv4) {
    const struct {
        const char* name;
        const char* text;
        ErrorCode result;
    } cases[] = {
        {"dotted", "10.0.0.1", ErrorCode_OK},
        {"host name", "localhost", ErrorCode_InvalidArgument},
        {"empty", "", ErrorCode_InvalidArgument},
        {"octet above 255", "10.0.0.256", ErrorCode_InvalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        in_addr address{};
        EXPECT_EQ(IPAddress_StringToAddr(c.text, &address), c.result);
        if (c.result == ErrorCode_OK) {
            EXPECT_EQ(address.s_addr, htonl(0x0A000001));
        }
    }
}

TEST(Senders, InvalidSocketSendsNothing) {
    LogCapture log;
    const char data[] = "x";
    // Both senders must answer 0 bytes for an invalid socket, not -1, and must not log it as a
    // socket error.
    EXPECT_EQ(SendToAddress(VORTAN_INVALID_SOCKET, 1510, Address("127.0.0.1"), data, 1), 0);
    EXPECT_EQ(Broadcast(VORTAN_INVALID_SOCKET, 1510, data, 1), 0);
    EXPECT_TRUE(log.Lines().empty());
}

// Both creators have the same signature, so the tests below can run the same checks on each. The
// broadcast field is the SO_BROADCAST state expected of the new socket.
const struct Creator {
    const char* name;
    int (*create)(uint32_t, uint16_t, int);
    bool broadcast;
} kCreators[] = {
    {"CreateUDPSocket", CreateUDPSocket, false},
    {"CreateSocketForBroadcasting", CreateSocketForBroadcasting, true},
};

TEST(SocketCreators, BoundToLoopbackAndSendToAnotherLoopbackSocket) {
    for (const Creator& creator : kCreators) {
        SCOPED_TRACE(creator.name);
        LogCapture log;
        // Port 0 asks for any free port, and 0x10000 requests a buffer of 65536 bytes.
        OwnedSocket sender{creator.create(kLoopback, 0, 0x10000)};
        OwnedSocket receiver{CreateUDPSocket(kLoopback, 0, 0x10000)};
        ASSERT_TRUE(IsSocketValid(sender.fd));
        ASSERT_TRUE(IsSocketValid(receiver.fd));

        const sockaddr_in name = LocalName(sender.fd);
        EXPECT_EQ(name.sin_addr.s_addr, kLoopback);
        EXPECT_NE(name.sin_port, 0);
        int broadcast = -1;
        socklen_t length = sizeof(broadcast);
        ASSERT_EQ(getsockopt(sender.fd, SOL_SOCKET, SO_BROADCAST, &broadcast, &length), 0);
        // A set option may read back as any nonzero value, so only zero against nonzero is
        // compared.
        EXPECT_EQ(broadcast != 0, creator.broadcast);

        const uint16_t port = ntohs(LocalName(receiver.fd).sin_port);
        EXPECT_EQ(SendToAddress(sender.fd, port, Address("127.0.0.1"), "ping", 4), 4);
        // Waiting first keeps recv from blocking forever if the datagram does not arrive.
        ASSERT_TRUE(ReadableWithin(receiver.fd, 1000));
        // The zeroed 8 bytes leave a terminator behind the 4 received, which the string comparison
        // needs.
        char received[8] = {};
        EXPECT_EQ(recv(receiver.fd, received, sizeof(received), 0), 4);
        EXPECT_STREQ(received, "ping");
        // The granted buffer is no failure: nothing is logged.
        EXPECT_TRUE(log.Lines().empty());
    }
}

TEST(SocketCreators, SendBufferShortOfRequestIsReportedButSocketKept) {
    const int limit = BufferLimit(SO_SNDBUF);
    if (limit < 0) GTEST_SKIP() << "net.core.wmem_max unreadable or too large to exceed";
    for (const Creator& creator : kCreators) {
        SCOPED_TRACE(creator.name);
        LogCapture log;
        // Twice the limit cannot be granted in full. With a limit of 212992 the request is 425984,
        // and the creator must log one line but still return the open socket.
        OwnedSocket sock{creator.create(kLoopback, 0, limit * 2)};
        EXPECT_TRUE(IsSocketValid(sock.fd));
        EXPECT_EQ(log.Count("Socket error "), 1u);
    }
}

TEST(SocketCreators, UnavailableLocalAddressFailsWithOneLine) {
    // A documentation address, which hosts normally do not own.
    const uint32_t foreign = Address("203.0.113.77").s_addr;
    {
        OwnedSocket probe{socket(AF_INET, SOCK_DGRAM, 0)};
        const sockaddr_in address = [foreign] {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = foreign;
            return a;
        }();
        // If a plain socket can bind to this address, the failure expected from the creators would
        // not occur, so the test is skipped. The probe is closed before the creators run.
        if (bind(probe.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            GTEST_SKIP() << "this host owns 203.0.113.77";
        }
    }
    for (const Creator& creator : kCreators) {
        SCOPED_TRACE(creator.name);
        LogCapture log;
        EXPECT_EQ(creator.create(foreign, 0, 0x10000), VORTAN_INVALID_SOCKET);
        // Exactly one line is allowed, so cleaning up after the failed bind must not log a second
        // error.
        EXPECT_EQ(log.Count("Socket error "), 1u);
        EXPECT_TRUE(log.Has(SocketErrorLine(EADDRNOTAVAIL), Verbosity_Error));
    }
}

// Linux stores twice the requested buffer size and getsockopt returns the doubled figure. The
// helper has to undo that: a request of 8192 reads back as 16384 and must be returned as 8192.
TEST(SetSocketBufferSize, ReturnsWhatTheKernelGranted) {
    const struct {
        const char* name;
        int option;
    } cases[] = {{"receive", SO_RCVBUF}, {"send", SO_SNDBUF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedSocket sock{CreateUDPSocket(kLoopback, 0, 0x10000)};
        ASSERT_TRUE(IsSocketValid(sock.fd));
        // Granted in full, not reported doubled.
        EXPECT_EQ(SetSocketBufferSize(sock.fd, c.option, 8192), 8192);
        const int limit = BufferLimit(c.option);
        if (limit < 0) continue;
        // Capped at the system limit, even for root.
        EXPECT_EQ(SetSocketBufferSize(sock.fd, c.option, limit * 2), limit);
    }
}

TEST(SetSocketBufferSize, InvalidSocketGivesMinusOne) {
    LogCapture log;
    EXPECT_EQ(SetSocketBufferSize(VORTAN_INVALID_SOCKET, SO_RCVBUF, 8192), -1);
    EXPECT_TRUE(log.Lines().empty());
}

// Whether this host lets a socket join a group on the loopback interface at all.
bool LoopbackJoinsGroups(in_addr group) {
    OwnedSocket sock{socket(AF_INET, SOCK_DGRAM, 0)};
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface.s_addr = kLoopback;
    // The membership ends when the socket closes on return, so this trial leaves nothing behind
    // for the test that follows.
    return setsockopt(sock.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0;
}

TEST(CreateMultiCast, JoinsGroupOnLoopback) {
    const in_addr group = Address(VORTAN_DEFAULT_MULTICAST_GROUP);
    if (!LoopbackJoinsGroups(group)) {
        GTEST_SKIP() << "this host cannot join " VORTAN_DEFAULT_MULTICAST_GROUP
                        " on 127.0.0.1 (no multicast route on loopback)";
    }
    LogCapture log;
    const uint16_t port = FreeLoopbackPort();
    OwnedSocket sock{CreateMultiCast(Address("127.0.0.1"), port, group)};
    ASSERT_TRUE(IsSocketValid(sock.fd));

    const sockaddr_in name = LocalName(sock.fd);
    // The socket is bound to the group address and not to the interface address. On Linux that
    // keeps out datagrams sent to the same port at another address.
    EXPECT_EQ(name.sin_addr.s_addr, group.s_addr);
    EXPECT_EQ(ntohs(name.sin_port), port);
    // Leaving succeeds only for a member.
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface.s_addr = kLoopback;
    // The drop must name the same group and interface as the join, otherwise the kernel finds no
    // membership to end.
    EXPECT_EQ(setsockopt(sock.fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership, sizeof(membership)), 0);

    const int limit = BufferLimit(SO_RCVBUF);
    // A full grant needs a system limit of at least 0x100000 bytes, 1 MiB. With a limit of 212992
    // the buffer is smaller and the warning must carry 212992. A limit of -1 is unknown, so
    // neither branch checks anything.
    if (limit >= 0x100000) {
        EXPECT_TRUE(log.Lines().empty());
    } else if (limit >= 0) {
        EXPECT_TRUE(log.Has("[HELPER] ReceiveBuffer size = " + std::to_string(limit), Verbosity_Warning));
    }
}

TEST(CreateMultiCast, BroadcastGroupBindsAndJoinsNothing) {
    LogCapture log;
    const in_addr group = Address("255.255.255.255");
    const uint16_t port = FreeLoopbackPort();
    // Joining this address would fail, so a socket proves no join was tried.
    OwnedSocket sock{CreateMultiCast(Address("127.0.0.1"), port, group)};
    ASSERT_TRUE(IsSocketValid(sock.fd));
    const sockaddr_in name = LocalName(sock.fd);
    EXPECT_EQ(name.sin_addr.s_addr, group.s_addr);
    EXPECT_EQ(ntohs(name.sin_port), port);
    // Only socket errors are counted, because a small receive buffer may still cause a warning
    // here.
    EXPECT_EQ(log.Count("Socket error "), 0u);
}

TEST(GetBestLocalAddress, RoutesToLoopbackWithoutSending) {
    LogCapture log;
    // Listens where the probe would send, when that port is free here.
    OwnedSocket listener{socket(AF_INET, SOCK_DGRAM, 0)};
    const sockaddr_in commandPort = [] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        address.sin_port = htons(VORTAN_DEFAULT_COMMAND_PORT);
        return address;
    }();
    // The bind fails when another program holds the port. The routing check still runs then, and
    // only the check for a stray datagram is left out.
    const bool listening = bind(listener.fd, reinterpret_cast<const sockaddr*>(&commandPort), sizeof(commandPort)) == 0;

    EXPECT_EQ(GetBestLocalAddress("127.0.0.1"), kLoopback);
    EXPECT_TRUE(log.Lines().empty());
    if (listening) {
        // Connecting a UDP socket only picks a route and a local address, so nothing may arrive
        // within these 100 ms.
        EXPECT_FALSE(ReadableWithin(listener.fd, 100));
    }
}

// One of the host's own addresses other than loopback; 0 when it has none.
uint32_t OwnNonLoopbackAddress() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return 0;
    uint32_t found = 0;
    for (const ifaddrs* i = interfaces; i && !found; i = i->ifa_next) {
        // An interface can have no address at all, and other families use other structures, so
        // both are passed over before the cast.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if ((ntohl(address) >> 24) != 127) found = address;
    }
    freeifaddrs(interfaces);
    return found;
}

// The host's own address routes through loopback to itself: it tells routing apart from a
// fallback to the host name's first address, and the connect sends nothing.
TEST(GetBestLocalAddress, RoutesToOwnInterfaceAddress) {
    const uint32_t own = OwnNonLoopbackAddress();
    if (!own) GTEST_SKIP() << "this host has no IPv4 address besides loopback";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &own, text, sizeof(text));
    LogCapture log;
    EXPECT_EQ(GetBestLocalAddress(text), own);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(GetBestLocalAddress, UnparsableAddressFallsBackToHostAddresses) {
    const char* cases[] = {"not-an-address", nullptr};
    for (const char* server : cases) {
        SCOPED_TRACE(server ? server : "null");
        uint32_t addresses[10];
        // The fallback should choose from this same list, so the list tells what to expect: -1
        // when the lookup fails, 0 when there is no address, else the number written. It is read
        // before the capture starts, which keeps its own log lines out of the checks.
        const int count = GetLocalIPAddresses(addresses, 10);
        LogCapture log;
        const uint32_t chosen = GetBestLocalAddress(server);
        if (count < 0) {
            EXPECT_EQ(chosen, kNoAddress);
            EXPECT_TRUE(log.Has("[Client] Unable to find local system.", Verbosity_Error));
        } else if (count == 0) {
            EXPECT_EQ(chosen, kNoAddress);
            EXPECT_TRUE(log.Has("[Client] Unable to find local network interface.", Verbosity_Error));
        } else {
            EXPECT_EQ(chosen, addresses[0]);
            // The warning must appear for two or more addresses and must be absent for exactly
            // one.
            EXPECT_EQ(log.Has("[Client] Detected more than one local network interface. Defaulting to first.",
                              Verbosity_Warning),
                      count > 1);
        }
    }
}

TEST(GetLocalIPAddresses, WritesNoMoreThanCapacity) {
    // The capacity passed is 2, so the third element keeps its 3 unless the helper writes too far.
    uint32_t addresses[3] = {1, 2, 3};
    const int count = GetLocalIPAddresses(addresses, 2);
    EXPECT_GE(count, -1);
    EXPECT_LE(count, 2);
    EXPECT_EQ(addresses[2], 3u);
    // With no room the count can only be 0, or -1 when the lookup itself fails.
    EXPECT_LE(GetLocalIPAddresses(addresses, 0), 0);
}

TEST(ShutdownSocket, NothingToShutDownDoesNothing) {
    LogCapture log;
    ShutdownSocket(nullptr);
    int none = VORTAN_INVALID_SOCKET;
    ShutdownSocket(&none);
    EXPECT_EQ(none, VORTAN_INVALID_SOCKET);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(ShutdownSocket, ClosesOpenSocketQuietlyAndClearsIt) {
    // Shutting down a UDP socket that has no peer gives ENOTCONN. The unconnected row requires
    // that this expected error stays out of the log.
    const struct {
        const char* name;
        bool connected;
    } cases[] = {{"unconnected", false}, {"connected", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        int sock = CreateUDPSocket(kLoopback, 0, 0x10000);
        ASSERT_TRUE(IsSocketValid(sock));
        if (c.connected) {
            // Connecting the socket to its own address gives it a peer without a second socket.
            const sockaddr_in self = LocalName(sock);
            ASSERT_EQ(connect(sock, reinterpret_cast<const sockaddr*>(&self), sizeof(self)), 0);
        }
        // ShutdownSocket overwrites sock, so the old number is kept to ask the kernel about it;
        // fcntl returns -1 once the descriptor is closed.
        const int fd = sock;
        ShutdownSocket(&sock);
        EXPECT_EQ(sock, VORTAN_INVALID_SOCKET);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        EXPECT_TRUE(log.Lines().empty());
    }
}

TEST(ProcessSocketError, LogsTheErrorAndLeavesErrno) {
    LogCapture log;
    // The helper takes its error from errno, so setting it by hand is enough. Logging must not
    // disturb it, since a caller may test errno afterwards.
    errno = EBADF;
    EXPECT_EQ(ProcessSocketError(), EBADF);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(log.Has(SocketErrorLine(EBADF), Verbosity_Error));
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(GetSocketErrorText, SystemTextAndErrnoKept) {
    // EINTR differs from both codes looked up below, so a lookup that changed errno would show.
    errno = EINTR;
    EXPECT_EQ(GetSocketErrorText(ECONNREFUSED), std::strerror(ECONNREFUSED));
    EXPECT_FALSE(GetSocketErrorText(123456).empty());
    EXPECT_EQ(errno, EINTR);
}

TEST(IsSocketValid, ZeroAndAboveAreValid) {
    const struct {
        int sock;
        bool valid;
    } cases[] = {{0, true}, {-1, false}, {-5, false}};
    // Descriptor 0 can be a real socket, so the limit lies between -1 and 0. The -5 row shows that
    // negatives other than VORTAN_INVALID_SOCKET fail too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sock);
        EXPECT_EQ(IsSocketValid(c.sock), c.valid);
    }
}

TEST(CloseSocket, ReturnsResultWithoutLogging) {
    LogCapture log;
    // Unlike ShutdownSocket, this takes the descriptor by value, so it cannot clear the caller's
    // variable, and it hands back the result instead.
    EXPECT_EQ(CloseSocket(CreateUDPSocket(kLoopback, 0, 0x10000)), 0);
    EXPECT_EQ(CloseSocket(VORTAN_INVALID_SOCKET), -1);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(SocketLayer, StartUpAndCleanUpSucceed) {
    EXPECT_EQ(InitializeSockets(), 0);
    EXPECT_EQ(UninitializeSockets(), 0);
}

TEST(SetCurrentThreadName, LogsThatThreadsAreNotRenamed) {
    LogCapture log;
    SetCurrentThreadName("Host Listen Thread");
    EXPECT_TRUE(log.Has("SetCurrentThreadName not implemented for this platform.", Verbosity_Debug));
    EXPECT_EQ(log.Lines().size(), 1u);
}

}  // namespace
