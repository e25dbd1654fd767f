// Little-endian loads and stores of the wire format, through memcpy so that fields at odd
// offsets (the wire has many) are read safely.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

// The packet header is read as a packed record and payload numbers are copied as they lie,
// which is the wire order only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "libVortan supports little-endian hosts");

namespace VortanWire {

template <typename T>
T LoadLE(const unsigned char* bytes) {
    static_assert(std::is_trivially_copyable<T>::value, "wire fields are plain values");
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

template <typename T>
void StoreLE(unsigned char* bytes, T value) {
    static_assert(std::is_trivially_copyable<T>::value, "wire fields are plain values");
    std::memcpy(bytes, &value, sizeof(T));
}

}  // namespace VortanWire
