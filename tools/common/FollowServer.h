// Connecting the way the server streams: the tools follow the mode, multicast group and data
// port it announces rather than fail on a command line that says otherwise.
#pragma once

#include <Vortan.h>

#include <cstdint>
#include <functional>
#include <string>

// How a client receives the stream.
struct Reception {
    bool unicast = false;
    std::string group;  // of multicast, dotted; empty: the library's default group
    uint16_t dataPort = 0;

    bool operator==(const Reception& other) const;
    bool operator!=(const Reception& other) const { return !(*this == other); }
};

// A server to connect to, and how the command line asked to receive its stream.
struct ConnectionTarget {
    std::string address;  // dotted
    uint16_t commandPort = 0;
    std::string localInterface;  // dotted; empty: the one routed to the server
    Reception asked;
};

struct Followed {
    ErrorCode result = ErrorCode_OK;
    Reception reception;  // of the last attempt
};

// Connects as `target` asks. A server that streams in the other mode is connected to in its
// own; when `stream` is set (the caller receives frames), also to the group and data port it
// announces. `beforeAttempt`, when given, runs before each connect.
Followed ConnectFollowingServer(VortanClient& client, const ConnectionTarget& target, bool stream,
                                const std::function<void()>& beforeAttempt = {});

// "by unicast", or "by multicast to GROUP:PORT".
std::string HowItStreams(const Reception& reception);
