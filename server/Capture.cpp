/*
 * Writes and reads captures on plain iostreams. Writer puts the file header out when constructed
 * and then one header and datagram per Write. Reader checks the file header when constructed, and
 * Next hands out records until something other than a whole record turns up. That outcome stays in
 * mStopped, so a reader does not resume after it.
 */
#include "Capture.h"

#include <array>
#include <cstring>

#include "wire/ByteOrder.h"
#include "wire/WireReader.h"

namespace VortanCapture {

namespace {

// Reads exactly `size` bytes; false when the stream ends first.
bool ReadExactly(std::istream& in, void* bytes, size_t size) {
    in.read(static_cast<char*>(bytes), static_cast<std::streamsize>(size));
    return static_cast<size_t>(in.gcount()) == size;
}

}  // namespace

std::array<uint8_t, kHeaderBytes> FileHeader() {
    std::array<uint8_t, kHeaderBytes> header;
    std::memcpy(header.data(), kMagic, sizeof(kMagic));
    VortanWire::StoreLE<uint32_t>(header.data() + sizeof(kMagic), kFormatVersion);
    return header;
}

std::array<uint8_t, kRecordHeaderBytes> RecordHeader(uint64_t arrivalNanoseconds, Channel channel, uint16_t size) {
    std::array<uint8_t, kRecordHeaderBytes> header;
    VortanWire::StoreLE<uint64_t>(header.data(), arrivalNanoseconds);
    header[8] = static_cast<uint8_t>(channel);
    // Offset 9 follows the 8-byte arrival and the channel byte; a size of 300 is stored as 2C 01.
    VortanWire::StoreLE<uint16_t>(header.data() + 9, size);
    return header;
}

Writer::Writer(std::ostream& out) : mOut(out) {
    const auto header = FileHeader();
    mOut.write(reinterpret_cast<const char*>(header.data()), header.size());
}

bool Writer::Write(uint64_t arrivalNanoseconds, Channel channel, const uint8_t* datagram, size_t size) {
    // The limit of 65507 also makes the cast to uint16_t below lossless.
    if (size > kMaxDatagramBytes || !mOut) return false;
    const auto header = RecordHeader(arrivalNanoseconds, channel, static_cast<uint16_t>(size));
    mOut.write(reinterpret_cast<const char*>(header.data()), header.size());
    mOut.write(reinterpret_cast<const char*>(datagram), static_cast<std::streamsize>(size));
    return static_cast<bool>(mOut);
}

Reader::Reader(std::istream& in) : mIn(in) {
    std::array<uint8_t, kHeaderBytes> header;
    uint32_t version = 0;
    // The cursor is made over a buffer not yet filled; the condition below reads the stream first,
    // and || stops there when the header is short.
    VortanWire::WireReader cursor(header.data(), static_cast<int>(header.size()));
    char magic[sizeof(kMagic)];
    if (!ReadExactly(mIn, header.data(), header.size()) || !cursor.ReadBlock(magic, sizeof(magic)) ||
        std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
        mError = "not a raw capture";
    } else if (!cursor.Read(version) || version != kFormatVersion) {
        mError = "capture format version " + std::to_string(version) + " is not known (this reader knows " +
                 std::to_string(kFormatVersion) + ")";
    }
    // A bad file header stops Next as well, which then returns Corrupt without touching the
    // stream.
    if (!mError.empty()) mStopped = ReadStatus::Corrupt;
}

ReadStatus Reader::Next(Record& record) {
    if (mStopped != ReadStatus::Record) return mStopped;
    std::array<uint8_t, kRecordHeaderBytes> header;
    mIn.read(reinterpret_cast<char*>(header.data()), header.size());
    const auto got = static_cast<size_t>(mIn.gcount());
    // No byte at all is a clean end between records; 1 to 10 bytes are a cut inside a header.
    if (got < header.size()) return mStopped = got == 0 ? ReadStatus::End : ReadStatus::Truncated;

    VortanWire::WireReader cursor(header.data(), static_cast<int>(header.size()));
    uint64_t arrival = 0;
    uint8_t channel = 0;
    uint16_t size = 0;
    cursor.Read(arrival);
    cursor.Read(channel);
    cursor.Read(size);
    // Checked before the cast to Channel and before the buffer is resized.
    if (channel > static_cast<uint8_t>(Channel::Data) || size > kMaxDatagramBytes)
        return mStopped = ReadStatus::Corrupt;

    record.arrivalNanoseconds = arrival;
    record.channel = static_cast<Channel>(channel);
    record.datagram.resize(size);
    // On a cut here `record` is already partly overwritten, so its contents count only when the
    // status is Record.
    if (!ReadExactly(mIn, record.datagram.data(), size)) return mStopped = ReadStatus::Truncated;
    return ReadStatus::Record;
}

}  // namespace VortanCapture
