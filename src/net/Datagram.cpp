/*
 * Each call reads one datagram straight into the caller's packet and sorts the outcome into a
 * status. A length mismatch comes back unlogged, and the same packet, size and sender can then go
 * to the function that words the warning.
 */
#include "net/Datagram.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "log/Log.h"
#include "net/Sockets.h"
#include "wire/MessageCodec.h"

namespace VortanNet {

ReceiveStatus ReceivePacket(int socket, sPacket& packet, sockaddr_in& sender, int& received, bool wait) {
    socklen_t senderLength = sizeof(sender);
    // A datagram longer than sPacket is cut, so `received` never exceeds sizeof(sPacket).
    const ssize_t bytes = recvfrom(socket, &packet, sizeof(sPacket), wait ? 0 : MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (bytes < 0) {
        received = 0;
        if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReceiveStatus::Empty;
        VortanHelper::ProcessSocketError();
        return ReceiveStatus::ReadFailed;
    }
    received = static_cast<int>(bytes);
    // Shorter than a header, or any disagreement with it, and the payload cannot be trusted.
    if (received < VORTAN_PACKET_HEADER_SIZE || received != VortanWire::WireSize(packet))
        return ReceiveStatus::LengthMismatch;
    return ReceiveStatus::Accepted;
}

void LogLengthMismatch(const sPacket& packet, int received, const sockaddr_in& sender) {
    // With received = 3, iMessage has arrived but nDataBytes has not, so it prints as 0 rather
    // than as leftover bytes.
    VortanHelper::LogMessage(Verbosity_Warning,
                             "[Client] Invalid packet length from %s: Message=%d, header=%d, received=%d",
                             ToDotted(sender.sin_addr).text, received >= 2 ? packet.iMessage : 0,
                             received >= 4 ? packet.nDataBytes : 0, received);
}

DottedAddress ToDotted(in_addr address) {
    DottedAddress dotted;
    if (!inet_ntop(AF_INET, &address, dotted.text, sizeof(dotted.text))) dotted.text[0] = '\0';
    return dotted;
}

}  // namespace VortanNet
