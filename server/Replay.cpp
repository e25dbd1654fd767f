/*
 * Scans a recorded capture once to learn what it holds, then plays its streamed frames again at
 * their recorded spacing. The constructor rejects captures that cannot be served and leaves behind
 * the frame count, first arrival and time span from which Play works out when each frame is due.
 * Both walk the same file stream with the same frame test, so the counts describe what Play sends.
 * Play rewinds that stream and decodes into one scratch frame, so two calls must not overlap.
 */
#include "Replay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Capture.h"
#include "VortanPacket.h"
#include "wire/ByteOrder.h"
#include "wire/FrameDecoder.h"
#include "wire/MessageCodec.h"
#include "wire/WireReader.h"

namespace VortanServer {

namespace {

using std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Beyond this a capture is taken for damaged; it also keeps every replay time, even at the
// slowest speed, well within a steady-clock duration.
constexpr uint64_t kLongestSpanNanoseconds = uint64_t(100) * 24 * 3600 * 1000000000;
// As fast as a simulated scene may stream.
constexpr double kFastestLoop = 10000;

struct Packet {
    uint16_t message = 0;
    const uint8_t* payload = nullptr;
    size_t size = 0;
};

// The packet a recorded datagram holds, when its length agrees with its header.
std::optional<Packet> ReadPacket(const Bytes& datagram) {
    VortanWire::WireReader cursor(datagram.data(), static_cast<int>(datagram.size()));
    Packet packet;
    uint16_t size = 0;
    // The size field must match the bytes left exactly: after the 4-byte header, a 10-byte
    // datagram has to announce 6.
    if (!cursor.Read(packet.message) || !cursor.Read(size) || cursor.Left() != size) return std::nullopt;
    // Points into `datagram`, so the packet is usable only while that buffer lives and is not
    // resized.
    packet.payload = datagram.data() + VORTAN_PACKET_HEADER_SIZE;
    packet.size = size;
    return packet;
}

// Does not compare the size field with the datagram, so a frame of the wrong length still counts
// and is still sent. The length test must precede the load, which reads the first two bytes.
bool IsStreamedFrame(const VortanCapture::Record& record) {
    return record.channel == VortanCapture::Channel::Data && record.datagram.size() >= VORTAN_PACKET_HEADER_SIZE &&
           VortanWire::LoadLE<uint16_t>(record.datagram.data()) == VOR_FRAMEOFDATA;
}

std::string VersionText(VortanProtocol::Version version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

}  // namespace

bool IsServedProtocol(VortanProtocol::Version version) { return version.From(1, 0) && !version.From(4, 2); }

bool RestampFrame(uint8_t* payload, size_t size, VortanProtocol::Version version, uint64_t now,
                  sFrameOfMocapData& scratch) {
    if (!version.From(3, 0) || size > VORTAN_MAX_PAYLOAD_SIZE) return false;
    const int consumed = VortanWire::DecodeFrame(payload, static_cast<int>(size), version, &scratch);
    // The stamps lie before the frame's tail: from 4.1 the time pair, then the flags and the
    // end tag.
    const size_t tail = (version.From(4, 1) ? 8 : 0) + 2 + 4;
    if (consumed == 1 || size_t(consumed) != size || size < tail + 24) return false;
    uint8_t* stamps[3] = {payload + size - tail - 24, payload + size - tail - 16, payload + size - tail - 8};
    const uint64_t recorded[3] = {scratch.CameraMidExposureTimestamp, scratch.CameraDataReceivedTimestamp,
                                  scratch.TransmitTimestamp};
    // Offsets counted back from the end are trusted only if they hold the values the decoder
    // found. Nothing has been written yet, so a mismatch leaves the payload as it was.
    for (int s = 0; s < 3; ++s) {
        if (VortanWire::LoadLE<uint64_t>(stamps[s]) != recorded[s]) return false;
    }
    uint64_t latest = 0;  // the transmit stamp, else the received one, else the mid-exposure one
    // Picks the last non-zero entry in array order, not the greatest value.
    for (const uint64_t stamp : recorded) latest = stamp ? stamp : latest;
    if (latest == 0) return false;
    // With a transmit stamp of 1000 and `now` at 400 the shift is 2^64 - 600, and a mid-exposure
    // stamp of 960 becomes 360, still 40 ticks earlier.
    const uint64_t shift = now - latest;  // modulo 2^64, as the stamps wrap
    for (int s = 0; s < 3; ++s) {
        if (recorded[s] != 0) VortanWire::StoreLE<uint64_t>(stamps[s], recorded[s] + shift);
    }
    return true;
}

void CaptureReplay::FrameDeleter::operator()(sFrameOfMocapData* frame) const {
    VortanWire::ReleaseFrameArrays(frame);
    delete frame;
}

// `speed` divides the recorded offsets in Play, so it has to be above zero; 2 plays twice as fast.
CaptureReplay::CaptureReplay(const std::string& path, double speed, bool loop)
    : mPath(path), mFile(path, std::ios::binary), mSpeed(speed), mLoop(loop), mScratch(new sFrameOfMocapData()) {
    if (!mFile) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    VortanCapture::Reader reader(mFile);
    if (!reader.Error().empty()) throw std::runtime_error(path + ": " + reader.Error());
    VortanCapture::Record record;
    VortanCapture::ReadStatus end;
    bool haveInfo = false;
    while ((end = reader.Next(record)) == VortanCapture::ReadStatus::Record) {
        if (IsStreamedFrame(record)) {
            if (mFrames++ == 0) mFirstFrameNanoseconds = record.arrivalNanoseconds;
            // One stamped before the first (a clock step while recording) counts as simultaneous.
            if (record.arrivalNanoseconds > mFirstFrameNanoseconds) {
                // The maximum matters because arrivals may step back: 100, 300, 250 give a span of
                // 200, not 150.
                mSpanNanoseconds = std::max(mSpanNanoseconds, record.arrivalNanoseconds - mFirstFrameNanoseconds);
            }
            continue;
        }
        const auto packet =
            record.channel == VortanCapture::Channel::Command ? ReadPacket(record.datagram) : std::nullopt;
        if (!packet) continue;
        if (packet->message == VOR_SERVERINFO && !haveInfo) {
            mServerInfo.assign(packet->payload, packet->payload + packet->size);
            haveInfo = true;
        } else if (packet->message == VOR_MODELDEF && !mDescriptions) {
            // An optional keeps an empty description list apart from a capture that has none.
            mDescriptions.emplace(packet->payload, packet->payload + packet->size);
        }
    }
    // Damage is a warning, not a failure, because Play's read loop also stops at the first result
    // that is not a record.
    if (end != VortanCapture::ReadStatus::End) {
        mWarning = path +
                   (end == VortanCapture::ReadStatus::Truncated ? " ends inside a record" : " holds a damaged record") +
                   "; replaying what comes before it";
    }

    const auto info = std::make_unique<sPacket>();
    info->iMessage = VOR_SERVERINFO;
    // The cast loses nothing, as the payload's length came from a 16-bit size field.
    info->nDataBytes = static_cast<uint16_t>(mServerInfo.size());
    std::copy(mServerInfo.begin(), mServerInfo.end(), info->cPayload);
    sServerDescription server{};
    if (!haveInfo || !VortanWire::ReadServerInfo(*info, server) || server.ProtocolVersion[0] == 0) {
        throw std::runtime_error(path + " holds no usable server information");
    }
    mProtocol = {server.ProtocolVersion[0], server.ProtocolVersion[1]};
    mClockFrequency = server.HostClockFrequency;
    if (!IsServedProtocol(mProtocol)) {
        throw std::runtime_error("cannot replay " + path + ": its server speaks protocol " + VersionText(mProtocol) +
                                 ", not one of 1.0 to 4.1");
    }
    if (mFrames == 0) throw std::runtime_error(path + " holds no streamed frames");
    if (mSpanNanoseconds > kLongestSpanNanoseconds) {
        throw std::runtime_error("cannot replay " + path + ": its frames span more than 100 days");
    }
    // With no span a pass would last zero time, and a loop would resend its frames without ever
    // moving its start time on.
    if (mLoop && mSpanNanoseconds == 0) throw std::runtime_error("cannot loop " + path + ": its frames span no time");
    if (mLoop && FramesPerSecond() > kFastestLoop) {
        char rate[32];
        std::snprintf(rate, sizeof(rate), "%.6g", FramesPerSecond());
        throw std::runtime_error("cannot loop " + path + ": its frames would stream at " + rate +
                                 " a second, more than 10000");
    }
}

CaptureReplay::~CaptureReplay() = default;

// Counts intervals, not frames: 101 frames over one second at speed 2 give 100 * 2 = 200.
double CaptureReplay::FramesPerSecond() const {
    if (mFrames < 2 || mSpanNanoseconds == 0) return 0;
    return double(mFrames - 1) * 1e9 / double(mSpanNanoseconds) * mSpeed;
}

uint64_t CaptureReplay::Play(const std::function<bool(steady_clock::time_point)>& wait,
                             const std::function<uint64_t()>& ticks,
                             const std::function<bool(const std::vector<uint8_t>&)>& send) {
    const auto replayed = [&](uint64_t recordedNanoseconds) {
        return std::chrono::duration_cast<steady_clock::duration>(
            std::chrono::duration<double, std::nano>(double(recordedNanoseconds) / mSpeed));
    };
    // A pass lasts one mean frame interval past its last frame, so that a loop keeps the pace.
    const uint64_t interval = mFrames > 1 ? mSpanNanoseconds / (mFrames - 1) : 0;
    // With 101 frames over one second the interval is 10 ms, so a pass lasts 1.01 s, or 505 ms at
    // speed 2.
    const auto pass = replayed(mSpanNanoseconds + interval);
    uint64_t sent = 0;
    VortanCapture::Record record;
    // The start moves by the pass length, not to the current time, so late sends do not add up to
    // drift.
    for (auto start = steady_clock::now();; start += pass) {
        // The previous read to the end leaves the stream in a failed state, in which seekg would
        // not move it.
        mFile.clear();
        mFile.seekg(0);
        VortanCapture::Reader reader(mFile);
        while (reader.Next(record) == VortanCapture::ReadStatus::Record) {
            if (!IsStreamedFrame(record)) continue;
            // The subtraction is unsigned, so an arrival before the first frame's would wrap to a
            // huge offset without this clamp.
            const uint64_t offset = record.arrivalNanoseconds > mFirstFrameNanoseconds
                                        ? record.arrivalNanoseconds - mFirstFrameNanoseconds
                                        : 0;
            if (wait(start + replayed(offset))) return sent;
            // `ticks` is read after the wait, so the stamp reflects the sending time. The result
            // is ignored: a frame that cannot be restamped goes out as recorded.
            if (const auto packet = ReadPacket(record.datagram)) {
                RestampFrame(record.datagram.data() + VORTAN_PACKET_HEADER_SIZE, packet->size, mProtocol, ticks(),
                             *mScratch);
            }
            // A failed send is neither retried nor counted, and the replay goes on.
            if (send(record.datagram)) ++sent;
        }
        if (!mLoop) return sent;
    }
}

}  // namespace VortanServer
