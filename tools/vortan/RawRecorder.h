// Every datagram that the client accepts, as records of a raw capture. The raw-packet
// callback runs on the library's listener threads and only copies under a short lock into
// room made beforehand; the main thread writes the records out.
#pragma once

#include <Vortan.h>

#include <cstdint>
#include <mutex>
#include <vector>

class RawRecorder {
public:
    // Since the previous Take.
    struct Counts {
        uint64_t datagrams = 0;
        uint64_t frames = 0;   // streamed frames among them
        uint64_t dropped = 0;  // datagrams that found no room: the main thread fell behind
    };

    RawRecorder();

    // Captures the client's datagrams until the client disconnects, which must come before
    // this recorder goes. Made before connecting, the capture begins with the handshake.
    void Attach(VortanClient& client);

    // Swaps the records gathered, in the capture format, into `into`, whose room, emptied,
    // takes their place; more room is made for the next ones when some found none.
    Counts Take(std::vector<uint8_t>& into);

private:
    static void Receive(const sPacket* packet, PacketChannel channel, uint64_t arrivalNanoseconds, void* context);

    const uint64_t mStart;  // steady nanoseconds when the capture began
    size_t mRoom;           // bytes; main thread only
    std::mutex mMutex;      // guards everything below
    std::vector<uint8_t> mRecords;
    Counts mCounts;
};
