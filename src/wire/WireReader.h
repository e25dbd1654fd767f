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

    // `count` numbers of one type into an array, checked once.
    template <typename T>
    bool ReadArray(T* values, size_t count) {
        static_assert(std::is_arithmetic<T>::value, "numbers lie in memory as on the wire");
        if (Left() / sizeof(T) < count) return false;
        CopyInSteps(reinterpret_cast<unsigned char*>(values), count * sizeof(T), sizeof(T));
        return true;
    }

    // A count of 32-bit numbers and the numbers, as one block into `record`, which holds them
    // exactly as on the wire: the count, then its array. Refused, nothing written, when the
    // count is negative, above `capacity` or more than arrived.
    bool ReadCountAndNumbers(void* record, int32_t capacity) {
        constexpr size_t kNumberBytes = 4;
        if (Left() < kNumberBytes) return false;
        const int32_t count = LoadLE<int32_t>(mPosition);
        if (count < 0 || count > capacity || static_cast<size_t>(count) >= Left() / kNumberBytes) return false;
        CopyInSteps(static_cast<unsigned char*>(record), kNumberBytes * (1 + static_cast<size_t>(count)), kNumberBytes);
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

    // `count` records of `kRecordBytes` each, checked once: `decode(i, record)` gets record i
    // as a reader of exactly its bytes, whose own checks therefore resolve at compile time.
    // Refused, the cursor unmoved, when they did not all arrive, and at the first record that
    // `decode` refuses.
    template <size_t kRecordBytes, typename Decode>
    inline __attribute__((always_inline)) bool ReadRecords(size_t count, Decode&& decode) {
        // Multiplied rather than divided (a division is slow); the first test rules out overflow.
        if (count > Left() || count * kRecordBytes > Left()) return false;
        const unsigned char* at = mPosition;
        for (size_t i = 0; i < count; ++i, at += kRecordBytes) {
            WireReader record(at, at + kRecordBytes);
            if (!decode(i, record)) return false;
        }
        mPosition = at;
        return true;
    }

    bool Skip(size_t size) {
        if (Left() < size) return false;
        mPosition += size;
        return true;
    }

    // `count` NUL-terminated strings in a row, the i-th into the field `field(i)` of
    // `capacity` bytes, cut to capacity - 1 characters; the whole strings and their
    // terminators are passed either way. When a terminator is missing the cursor stays and
    // only the fields of the strings before it are written. The terminators are found a word
    // at a time ahead of the copies, so that a run of names is not read one dependent step
    // per name, and a short string goes as two words that fill the first 16 bytes of its
    // field, zero from the terminator on.
    template <typename Field>
    bool ReadStrings(size_t count, size_t capacity, Field&& field) {
        const unsigned char* start = mPosition;
        size_t i = 0;
        if (capacity >= kShortString) {
            // A word is taken while 24 bytes are left from it, so that every string that ends
            // in it can be read 16 bytes at a time from its start.
            const unsigned char* word = start;
            uint64_t zeros = 0;
            for (; i < count; ++i) {
                while (zeros == 0 && mEnd - word >= 24) {
                    zeros = ZeroBytes(LoadLE<uint64_t>(word));
                    word += sizeof(uint64_t);
                }
                if (zeros == 0) break;
                const unsigned char* terminator = word - sizeof(uint64_t) + ByteIndex(zeros);
                zeros &= zeros - 1;
                const size_t length = static_cast<size_t>(terminator - start);
                auto* to = reinterpret_cast<unsigned char*>(field(i));
                if (length < kShortString) {
                    StoreLE(to, LoadLE<uint64_t>(start) & LowBytes(length));
                    StoreLE(to + 8, length > 8 ? LoadLE<uint64_t>(start + 8) & LowBytes(length - 8) : 0);
                } else {
                    CopyCut(to, capacity, start, length);
                }
                start = terminator + 1;
            }
        }
        // Near the end, or into small fields.
        for (; i < count; ++i) {
            const void* terminator =
                start < mEnd ? std::memchr(start, '\0', static_cast<size_t>(mEnd - start)) : nullptr;
            if (!terminator) return false;
            const auto* end = static_cast<const unsigned char*>(terminator);
            CopyCut(reinterpret_cast<unsigned char*>(field(i)), capacity, start, static_cast<size_t>(end - start));
            start = end + 1;
        }
        mPosition = start;
        return true;
    }

    bool ReadString(char* field, size_t capacity) {
        return ReadStrings(1, capacity, [field](size_t) { return field; });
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
    static constexpr size_t kShortString = 16;

    WireReader(const unsigned char* begin, const unsigned char* end) : mBegin(begin), mPosition(begin), mEnd(end) {}

    // The high bit of exactly the bytes of `word` that are 0.
    static uint64_t ZeroBytes(uint64_t word) {
        constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
        return ~(((word & kLow7) + kLow7) | word | kLow7);
    }
    static size_t ByteIndex(uint64_t zeros) { return static_cast<size_t>(__builtin_ctzll(zeros)) / 8; }
    // The lowest `count` bytes of a word.
    static uint64_t LowBytes(size_t count) { return count >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * count)) - 1; }

    // The next `size` bytes (a multiple of `unit`, which divides 16) to `to`, and past them.
    // The runs are short (a channel's values, a body's markers), so they are copied in 16-byte
    // steps, the last one ending at the end of the run (overlapping the one before): faster
    // than an element loop and than a call to copy a variable size.
    void CopyInSteps(unsigned char* to, size_t size, size_t unit) {
        constexpr size_t kStep = 16;
        if (size >= kStep) {
            for (size_t at = 0; at + kStep < size; at += kStep) std::memcpy(to + at, mPosition + at, kStep);
            std::memcpy(to + size - kStep, mPosition + size - kStep, kStep);
        } else {
            for (size_t at = 0; at < size; at += unit) std::memcpy(to + at, mPosition + at, unit);
        }
        mPosition += size;
    }

    // `length` characters at `from` into a field of `capacity` bytes, cut to capacity - 1.
    static void CopyCut(unsigned char* field, size_t capacity, const unsigned char* from, size_t length) {
        const size_t kept = length < capacity - 1 ? length : capacity - 1;
        std::memcpy(field, from, kept);
        field[kept] = '\0';
    }

    const unsigned char* mBegin;
    const unsigned char* mPosition;
    const unsigned char* mEnd;
};

}  // namespace VortanWire
