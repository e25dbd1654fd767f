// Small helpers for tests that patch wire payloads by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/ByteOrder.h"

using Bytes = std::vector<uint8_t>;

// The little-endian bytes of one value.
template <typename T>
Bytes BytesOf(T value) {
    Bytes bytes(sizeof(T));
    VortanWire::StoreLE(bytes.data(), value);
    return bytes;
}

// A wire string: the text and its terminator.
inline Bytes TextOf(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// Offset just past the one place where `anchor` occurs.
inline size_t After(const Bytes& payload, const Bytes& anchor) {
    const auto found = std::search(payload.begin(), payload.end(), anchor.begin(), anchor.end());
    EXPECT_NE(found, payload.end());
    EXPECT_EQ(std::search(found + 1, payload.end(), anchor.begin(), anchor.end()), payload.end())
        << "anchor not unique";
    return static_cast<size_t>(found - payload.begin()) + anchor.size();
}
