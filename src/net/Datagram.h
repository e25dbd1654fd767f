// Reading one datagram from a socket: the rule by which every listener accepts one, and the
// dotted form of a sender's address for log lines.
#pragma once

#include <netinet/in.h>

#include "VortanPacket.h"

namespace VortanNet {

enum class ReceiveStatus {
    Accepted,        // one whole packet, its length agreeing with its header
    ReadFailed,      // the read failed; reported as a socket error
    LengthMismatch,  // the datagram's size disagrees with its header: to be dropped
    Empty,           // without waiting: nothing was queued
};
// Reads one datagram from `socket` into `packet` and applies the acceptance rule; `received`
// is the datagram's size. A mismatch is not logged here: the caller first checks the sender,
// so that a datagram from a stranger costs no warning. With `wait` false an empty queue is
// Empty, not a wait.
ReceiveStatus ReceivePacket(int socket, sPacket& packet, sockaddr_in& sender, int& received, bool wait = true);
// The warning of a datagram of `received` bytes that ReceivePacket found mis-sized.
void LogLengthMismatch(const sPacket& packet, int received, const sockaddr_in& sender);

// The dotted form of an IPv4 address in network order, for log lines.
struct DottedAddress {
    char text[16];
};
DottedAddress ToDotted(in_addr address);

}  // namespace VortanNet
