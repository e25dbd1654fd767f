/*
 * Gathers the client's datagrams as capture records in one byte buffer, which the main thread
 * takes away by swapping in an empty one. Attach comes first, then Take again and again. No memory
 * is allocated under the lock: Take reserves before locking, and Receive drops a datagram that
 * would make the buffer grow.
 */
#include "RawRecorder.h"

#include <chrono>
#include <utility>

#include "Capture.h"

namespace {

uint64_t SteadyNanoseconds() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// Room for a few seconds of a busy stream, and always for the largest datagram.
RawRecorder::RawRecorder() : mStart(SteadyNanoseconds()), mRoom(size_t(4) << 20) { mRecords.reserve(mRoom); }

void RawRecorder::Attach(VortanClient& client) { client.SetRawPacketCallback(&RawRecorder::Receive, this); }

RawRecorder::Counts RawRecorder::Take(std::vector<uint8_t>& into) {
    into.clear();
    into.reserve(mRoom);
    std::lock_guard<std::mutex> lock(mMutex);
    std::swap(into, mRecords);
    const Counts counts = std::exchange(mCounts, Counts{});
    // The larger room takes effect at the next Take, which reserves it: after a drop the buffer
    // just swapped in still has 4 MiB, and the one after it gets 8 MiB.
    if (counts.dropped > 0) mRoom *= 2;
    return counts;
}

void RawRecorder::Receive(const sPacket* packet, PacketChannel channel, uint64_t arrivalNanoseconds, void* context) {
    auto& self = *static_cast<RawRecorder*>(context);
    const bool data = channel == PacketChannel_Data;
    const size_t size = VORTAN_PACKET_HEADER_SIZE + size_t(packet->nDataBytes);
    if (size > VortanCapture::kMaxDatagramBytes) return;  // no such datagram is accepted
    // An arrival before mStart counts as 0, since the unsigned subtraction would wrap to a huge
    // time.
    const auto header = VortanCapture::RecordHeader(
        arrivalNanoseconds > self.mStart ? arrivalNanoseconds - self.mStart : 0,
        data ? VortanCapture::Channel::Data : VortanCapture::Channel::Command, static_cast<uint16_t>(size));
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet);
    std::lock_guard<std::mutex> lock(self.mMutex);
    // Header and datagram are checked together, so a record goes in whole or not at all.
    if (self.mRecords.size() + header.size() + size > self.mRecords.capacity()) {
        ++self.mCounts.dropped;
        return;
    }
    self.mRecords.insert(self.mRecords.end(), header.begin(), header.end());
    self.mRecords.insert(self.mRecords.end(), bytes, bytes + size);
    ++self.mCounts.datagrams;
    if (data && packet->iMessage == VOR_FRAMEOFDATA) ++self.mCounts.frames;
}
