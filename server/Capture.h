// The raw capture: every datagram a client received from a tracking server, in the order
// and at the pace it arrived. `vortan record --raw` writes one; `vortan-sim --replay` plays
// one back.
//
// A capture file, every integer little-endian:
//
//   header, 12 bytes
//     8   magic "VORTCAP" and a zero byte
//     4   uint32 format version, 1
//   then records, one per datagram, until the end of the file
//     8   uint64 arrival: nanoseconds of a steady clock since the capture began
//     1   uint8 channel: 0 command, 1 data (values of Channel)
//     2   uint16 size of the datagram, at most 65507
//     n   the datagram as it arrived, packet header included
//
// A capture cut short (a recorder that was killed, a full disk) keeps every record before
// the cut; readers stop at the last whole one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace VortanCapture {

constexpr char kMagic[8] = {'V', 'O', 'R', 'T', 'C', 'A', 'P', '\0'};
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kHeaderBytes = 12;
constexpr size_t kRecordHeaderBytes = 11;
constexpr size_t kMaxDatagramBytes = 65507;  // the largest UDP payload over IPv4

// Where a datagram came in. The data channel carries the frame stream: in multicast mode
// whatever reached the data socket, in unicast mode what came from the server's data port.
// Everything else (answers, polled frames, messages) is on the command channel.
enum class Channel : uint8_t {
    Command = 0,
    Data = 1,
};

// The 12 bytes a capture begins with.
std::array<uint8_t, kHeaderBytes> FileHeader();

// The 11 bytes before a datagram of `size` bytes, at most kMaxDatagramBytes.
std::array<uint8_t, kRecordHeaderBytes> RecordHeader(uint64_t arrivalNanoseconds, Channel channel, uint16_t size);

struct Record {
    uint64_t arrivalNanoseconds = 0;
    Channel channel = Channel::Command;
    std::vector<uint8_t> datagram;
};

class Writer {
public:
    // Writes the header.
    explicit Writer(std::ostream& out);

    // Appends one record. False, with nothing written, for a datagram over 65507 bytes;
    // false also once the stream has failed.
    bool Write(uint64_t arrivalNanoseconds, Channel channel, const uint8_t* datagram, size_t size);
    bool Good() const { return static_cast<bool>(mOut); }

private:
    std::ostream& mOut;
};

enum class ReadStatus {
    Record,     // one more record was read
    End,        // the capture ended after a whole record
    Truncated,  // the capture ends inside a record, which is dropped
    Corrupt,    // a record no writer makes: an unknown channel or an oversized datagram
};

class Reader {
public:
    // Reads the header; Error() then tells whether this is a capture the reader knows.
    explicit Reader(std::istream& in);

    // Empty for a readable capture; otherwise why it is not one, and Next reads nothing.
    const std::string& Error() const { return mError; }

    // Reads the next record into `record`, whose buffer is reused. Anything but
    // ReadStatus::Record ends the reading: every later call gives the same status.
    ReadStatus Next(Record& record);

private:
    std::istream& mIn;
    std::string mError;
    ReadStatus mStopped = ReadStatus::Record;  // Record while reading goes on
};

}  // namespace VortanCapture
