// Building and reading the small packets, and accepting received datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "LogCapture.h"
#include "net/Datagram.h"
#include "wire/MessageCodec.h"

namespace {

using namespace VortanWire;
using VortanNet::LogLengthMismatch;
using VortanNet::ReceivePacket;
using VortanNet::ReceiveStatus;

// Checks the byte layout of the small client packets, the reading of server replies, and the
// length check on received datagrams. Builder tests fill an sPacket and compare its type, length
// and payload; reader tests write a payload by hand and check the parsed fields. The last group
// sends raw bytes between two loopback UDP sockets so that ReceivePacket can compare the real size
// with the header. On the wire a packet is a 4-byte header, two little-endian 16-bit numbers for
// message and payload length, followed by the payload.
std::vector<uint8_t> Payload(const sPacket& packet) {
    return std::vector<uint8_t>(packet.cPayload, packet.cPayload + packet.nDataBytes);
}

TEST(Packets, ClientHelloWithAndWithoutOptions) {
    sPacket packet;
    // Filling the packet with 0xAB makes any byte the builder fails to write visible, above all in
    // the padding after the name.
    std::memset(&packet, 0xAB, sizeof(packet));
    BuildClientHello(packet, VOR_KEEPALIVE, nullptr);
    EXPECT_EQ(packet.iMessage, VOR_KEEPALIVE);
    // 264 is a 256-byte name field plus two 4-byte versions; the 4-byte header makes 268 on the
    // wire.
    EXPECT_EQ(packet.nDataBytes, 264);
    EXPECT_EQ(WireSize(packet), 268);
    EXPECT_STREQ(reinterpret_cast<const char*>(packet.cPayload), "VortanLib");
    // The name has 9 characters and its terminator sits at index 9, so the zero padding starts at
    // 10.
    for (int i = 10; i < 256; ++i) ASSERT_EQ(packet.cPayload[i], 0) << i;
    const uint8_t versions[8] = {4, 1, 0, 0, 4, 1, 0, 0};
    EXPECT_EQ(0, std::memcmp(packet.cPayload + 256, versions, 8));

    sConnectionOptions options;
    options.optionFlag = 0x11;
    const uint8_t optionBytes[4] = {0x22, 0x33, 0x44, 0x55};
    std::memcpy(options.optionBytes, optionBytes, 4);
    BuildClientHello(packet, VOR_CONNECT, &options);
    EXPECT_EQ(packet.iMessage, VOR_CONNECT);
    // Options append one flag byte and four option bytes at payload offset 264, so the wire size
    // is 4 + 264 + 5 = 273.
    EXPECT_EQ(WireSize(packet), 273);
    const uint8_t tail[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(0, std::memcmp(packet.cPayload + 264, tail, 5));
}

TEST(Packets, RequestCarriesTextWithTerminator) {
    sPacket packet;
    ASSERT_EQ(BuildRequest(packet, "FrameRate"), ErrorCode_OK);
    EXPECT_EQ(packet.iMessage, VOR_REQUEST);
    // Nine characters and the terminator, which counts as payload.
    EXPECT_EQ(packet.nDataBytes, 10);
    EXPECT_STREQ(reinterpret_cast<const char*>(packet.cPayload), "FrameRate");
}

TEST(Packets, RequestTooLongForThePayloadIsRefusedUntouched) {
    sPacket packet;
    // These values are set beforehand to show that a refused request leaves both header fields
    // alone.
    packet.iMessage = 77;
    packet.nDataBytes = 3;
    // The terminator needs one byte, so the longest text that fits is one character short of the
    // payload size.
    const std::string fits(VORTAN_MAX_PAYLOAD_SIZE - 1, 'r');
    const std::string too_long(VORTAN_MAX_PAYLOAD_SIZE, 'r');
    EXPECT_EQ(BuildRequest(packet, too_long.c_str()), ErrorCode_InvalidArgument);
    EXPECT_EQ(packet.iMessage, 77);
    EXPECT_EQ(packet.nDataBytes, 3);
    EXPECT_EQ(BuildRequest(packet, fits.c_str()), ErrorCode_OK);
    EXPECT_EQ(packet.nDataBytes, VORTAN_MAX_PAYLOAD_SIZE);
}

TEST(Packets, DescriptionSelectorIsLittleEndian) {
    sPacket packet;
    BuildDescriptionRequest(packet, VOR_ALL_DESCRIPTIONS);
    EXPECT_EQ(packet.iMessage, VOR_REQUEST_MODELDEF);
    EXPECT_EQ(Payload(packet), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    // Four equal bytes cannot reveal their order, but 258 can: it is 0x0102, so the low byte 0x02
    // must go first.
    BuildDescriptionRequest(packet, 258);
    EXPECT_EQ(Payload(packet), (std::vector<uint8_t>{0x02, 0x01, 0x00, 0x00}));
}

TEST(Packets, FrameAndEchoRequests) {
    sPacket packet;
    BuildFrameRequest(packet);
    EXPECT_EQ(packet.iMessage, VOR_REQUEST_FRAMEOFDATA);
    EXPECT_EQ(packet.nDataBytes, 0);
    // Every byte of the stamp differs, so the payload shows the whole order, with the lowest byte,
    // 8, in front.
    BuildEchoRequest(packet, 0x0102030405060708ull);
    EXPECT_EQ(packet.iMessage, VOR_ECHOREQUEST);
    EXPECT_EQ(Payload(packet), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
}

// A server information payload with every field set, `length` bytes long.
sPacket ServerInfo(uint16_t length) {
    sPacket packet;
    std::memset(&packet, 0, sizeof(packet));
    packet.iMessage = VOR_SERVERINFO;
    packet.nDataBytes = length;
    std::memcpy(packet.cPayload, "Tracker", sizeof("Tracker"));
    // The fields follow the 256-byte name. The two versions end the base form at 264, and the
    // connection part adds 8 + 2 + 1 + 4 = 15 bytes, which gives 279.
    const uint8_t fields[] = {3,    2,    1,    0,                 // app version
                              4,    1,    0,    0,                 // protocol
                              0x00, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0,  // 1e9 ticks/s
                              0xE7, 0x05,                          // data port 1511
                              1,                                   // multicast
                              239,  255,  42,   99};
    // All fields are written whatever the length says, so a reader that looked past the announced
    // length would pick up real values and fail the base-form checks.
    std::memcpy(packet.cPayload + 256, fields, sizeof(fields));
    return packet;
}

TEST(Packets, ServerInfoExtendedOnlyAtExactly279Bytes) {
    // The extended form is recognised by its exact length. Even 280 bytes, which would hold all
    // the fields, are read as the base form.
    struct Case {
        const char* name;
        uint16_t length;
        bool extended;
    } cases[] = {{"base", 264, false}, {"one short", 278, false}, {"exact", 279, true}, {"one long", 280, false}};
    for (const Case& c : cases) {
        sServerDescription description{};
        // The preset 99 has to become 0 for the base form, which shows that an old clock rate is
        // not carried over into a new description.
        description.HostClockFrequency = 99;
        ASSERT_TRUE(ReadServerInfo(ServerInfo(c.length), description)) << c.name;
        EXPECT_STREQ(description.HostAppName, "Tracker") << c.name;
        EXPECT_EQ(description.HostApplicationVersion[0], 3) << c.name;
        EXPECT_EQ(description.ProtocolVersion[1], 1) << c.name;
        EXPECT_EQ(description.HasConnectionInfo, c.extended) << c.name;
        EXPECT_EQ(description.HostClockFrequency, c.extended ? 1000000000ull : 0ull) << c.name;
        if (c.extended) {
            EXPECT_EQ(description.ServerDataPort, 1511);
            EXPECT_TRUE(description.ServerMulticast);
            EXPECT_EQ(description.ServerMulticastAddress[3], 99);
        }
    }
}

TEST(Packets, ServerInfoShorterThanBaseFormIsRefused) {
    sServerDescription description{};
    std::strcpy(description.HostAppName, "before");
    // 263 is one byte less than the base form, and the description must keep its old content when
    // the packet is refused.
    EXPECT_FALSE(ReadServerInfo(ServerInfo(263), description));
    EXPECT_STREQ(description.HostAppName, "before");
}

TEST(Packets, ServerInfoNameIsCutToItsField) {
    sPacket packet = ServerInfo(264);
    std::memset(packet.cPayload, 'n', 256);  // no terminator inside the field
    sServerDescription description{};
    ASSERT_TRUE(ReadServerInfo(packet, description));
    // The field is 256 bytes long and the last one goes to the terminator, so 255 characters
    // remain.
    EXPECT_EQ(std::string(description.HostAppName), std::string(255, 'n'));
}

TEST(Packets, EchoResponseNeedsExactlyTwoStamps) {
    sPacket packet;
    packet.iMessage = VOR_ECHORESPONSE;
    const uint64_t stamps[2] = {11, 22};
    std::memcpy(packet.cPayload, stamps, 16);
    EchoResponse response{};
    // Both stamps are present in the payload each time, so only the announced length decides. A
    // single stamp (8), a cut one (15) and a surplus byte (17) are all refused.
    for (uint16_t length : {0, 8, 15, 17}) {
        packet.nDataBytes = length;
        EXPECT_FALSE(ReadEchoResponse(packet, response)) << length;
    }
    packet.nDataBytes = 16;
    ASSERT_TRUE(ReadEchoResponse(packet, response));
    EXPECT_EQ(response.clientRequestTimestamp, 11u);
    EXPECT_EQ(response.hostReceivedTimestamp, 22u);
}

// A pair of loopback sockets: datagrams sent from `sender` arrive at `receiver`.
class LoopbackPair : public ::testing::Test {
protected:
    void SetUp() override {
        receiver = socket(AF_INET, SOCK_DGRAM, 0);
        sender = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0, so the kernel picks one; getsockname then stores the full address
        // in destination for Send to use.
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t length = sizeof(destination);
        getsockname(receiver, reinterpret_cast<sockaddr*>(&destination), &length);
        // A datagram that never arrives ends the receive after two seconds instead of hanging the
        // test.
        timeval timeout{2, 0};
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    void TearDown() override {
        close(receiver);
        close(sender);
    }
    void Send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&destination),
                         sizeof(destination)),
                  static_cast<ssize_t>(bytes.size()));
    }
    int receiver = -1, sender = -1;
    sockaddr_in destination{};
};

TEST_F(LoopbackPair, AcceptsOnlyDatagramsThatAgreeWithTheirHeader) {
    // The bytes 7, 0, 8, 0 announce message 7 with 8 payload bytes, which fits a datagram of 12.
    // Announcing 7 or 9 for the same bytes does not fit, and 3 bytes cannot hold a header.
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        ReceiveStatus status;
    } cases[] = {
        {"empty packet", {7, 0, 0, 0}, ReceiveStatus::Accepted},
        {"8 payload bytes", {7, 0, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8}, ReceiveStatus::Accepted},
        {"header says 7", {7, 0, 7, 0, 1, 2, 3, 4, 5, 6, 7, 8}, ReceiveStatus::LengthMismatch},
        {"header says 9", {7, 0, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8}, ReceiveStatus::LengthMismatch},
        {"shorter than a header", {7, 0, 0}, ReceiveStatus::LengthMismatch},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Send(c.datagram);
        sPacket packet;
        sockaddr_in from{};
        int received = -1;
        EXPECT_EQ(ReceivePacket(receiver, packet, from, received), c.status) << c.name;
        // Size and sender must be filled in on a mismatch as well, because the warning is written
        // from them.
        EXPECT_EQ(received, static_cast<int>(c.datagram.size())) << c.name;
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << c.name;
        // The caller decides whether the sender is worth a warning.
        EXPECT_EQ(log.Count("Invalid packet length"), 0u) << c.name;
    }
}

TEST_F(LoopbackPair, MismatchWarningNamesSenderAndSizes) {
    LogCapture log;
    Send({7, 0, 7, 0, 1, 2, 3, 4, 5, 6, 7, 8});
    sPacket packet;
    sockaddr_in from{};
    int received = 0;
    ASSERT_EQ(ReceivePacket(receiver, packet, from, received), ReceiveStatus::LengthMismatch);
    // The two figures count differently: header=7 is the announced payload alone, while
    // received=12 is the 4 header bytes plus 8 payload bytes.
    LogLengthMismatch(packet, received, from);
    EXPECT_TRUE(
        log.Has("[Client] Invalid packet length from 127.0.0.1: Message=7, header=7, received=12", Verbosity_Warning));
}

}  // namespace
