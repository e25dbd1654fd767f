// Numbers on a tool's command line: plain decimal digits only, so that "0x10", " 5", "1e3"
// or "inf" are refused rather than read as something else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Digits with an optional fraction ("5", "0.25", ".5", "5."); nothing else.
std::optional<double> PlainDecimal(const std::string& text);

// Digits only; nothing when the value does not fit 64 bits.
std::optional<uint64_t> PlainWhole(const std::string& text);
