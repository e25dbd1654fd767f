// Records marked in every byte before a call that must write nothing to them: any write shows,
// into padding as well, and no member is read with a value its type cannot hold.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace MarkedBytes {

constexpr uint8_t kMark = 0xA5;

// In place: a copy need not keep the padding's bytes.
template <typename Record>
void Mark(Record& record) {
    std::memset(static_cast<void*>(&record), kMark, sizeof(record));
}

template <typename Record>
bool Untouched(const Record& record) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    return std::all_of(bytes, bytes + sizeof(record), [](uint8_t byte) { return byte == kMark; });
}

}  // namespace MarkedBytes
