// The one cursor through which received payloads are read. Every fetch checks the bytes
// left first and moves on only when it succeeds, so no datagram can make a decoder read past
// what arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "wire/ByteOrder.h"

namespace VortanWire {

class WireReader {
public:
    // A null payload or a negative size reads as an empty one.
    WireReader(const unsigned char* payload, int size)
        : mBegin(payload ? payload : &kNothing),
          mPosition(mBegin),
          mEnd(payload && size > 0 ? payload + size : mBegin) {}

    WireReader() : WireReader(&kNothing, &kNothing) {}

    size_t Left() const { return static_cast<size_t>(mEnd - mPosition); }
    int Consumed() const { return static_cast<int>(mPosition - mBegin); }

    // One little-endian number (integers and IEEE floats alike).
    template <typename T>
    bool Read(T& value) {
        if (Left() < sizeof(T)) return false;
        value = LoadLE<T>(mPosition);
        mPosition += sizeof(T);
        return true;
    }

    // `count` numbers of one type into an array, checked once. The runs are short (a
    // channel's values), so they are copied in 16-byte steps, the last one ending at the end
    // of the run (overlapping the one before): faster than an element loop and than a call
    // to copy a variable size.
    template <typename T>
    bool ReadArray(T* values, size_t count) {
        static_assert(std::is_arithmetic<T>::value, "numbers lie in memory as on the wire");
        constexpr size_t kStep = 16;
        if (Left() / sizeof(T) < count) return false;
        unsigned char* to = reinterpret_cast<unsigned char*>(values);
        const size_t size = count * sizeof(T);
        if (size >= kStep) {
            for (size_t at = 0; at + kStep < size; at += kStep) std::memcpy(to + at, mPosition + at, kStep);
            std::memcpy(to + size - kStep, mPosition + size - kStep, kStep);
        } else {
            for (size_t at = 0; at < size; at += sizeof(T)) std::memcpy(to + at, mPosition + at, sizeof(T));
        }
        mPosition += size;
        return true;
    }

    // `size` bytes into a record at `offset`: for a run of fields that lies in memory exactly
    // as on the wire (little-endian, no gaps), one check and one copy.
    template <typename Record>
    bool ReadInto(Record& record, size_t offset, size_t size) {
        static_assert(std::is_trivially_copyable<Record>::value, "records are plain values");
        return ReadBlock(reinterpret_cast<unsigned char*>(&record) + offset, size);
    }

    bool ReadBlock(void* destination, size_t size) {
        if (Left() < size) return false;
        if (size > 0) std::memcpy(destination, mPosition, size);
        mPosition += size;
        return true;
    }

    // The next `size` bytes as a reader of their own, passed over by this one.
    bool Take(size_t size, WireReader& part) {
        if (Left() < size) return false;
        part = WireReader(mPosition, mPosition + size);
        mPosition += size;
        return true;
    }

    bool Skip(size_t size) {
        if (Left() < size) return false;
        mPosition += size;
        return true;
    }

    // A NUL-terminated string into a field of `capacity` bytes, cut to capacity - 1
    // characters; the whole string and its terminator are passed either way. A string
    // without a terminator before the end is refused and the field left alone.
    bool ReadString(char* field, size_t capacity) {
        const void* terminator = Left() > 0 ? std::memchr(mPosition, '\0', Left()) : nullptr;
        if (!terminator) return false;
        const size_t length = static_cast<size_t>(static_cast<const unsigned char*>(terminator) - mPosition);
        const size_t kept = length < capacity - 1 ? length : capacity - 1;
        std::memcpy(field, mPosition, kept);
        field[kept] = '\0';
        mPosition += length + 1;
        return true;
    }

    // A count of items that each take at least `minItemBytes` on the wire. Refused when it is
    // negative, above `capacity`, or more than the bytes left could hold, so that no count
    // from the wire sizes an allocation or a loop beyond what arrived.
    bool ReadCount(int32_t& count, size_t minItemBytes, int32_t capacity = std::numeric_limits<int32_t>::max()) {
        int32_t value;
        if (Left() < sizeof(value)) return false;
        value = LoadLE<int32_t>(mPosition);
        if (value < 0 || value > capacity) return false;
        if (minItemBytes > 0 && static_cast<size_t>(value) > (Left() - sizeof(value)) / minItemBytes) return false;
        count = value;
        mPosition += sizeof(value);
        return true;
    }

private:
    static constexpr unsigned char kNothing = 0;

    WireReader(const unsigned char* begin, const unsigned char* end) : mBegin(begin), mPosition(begin), mEnd(end) {}

    const unsigned char* mBegin;
    const unsigned char* mPosition;
    const unsigned char* mEnd;
};

}  // namespace VortanWire
