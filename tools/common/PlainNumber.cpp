/*
 * Checks the characters by hand before the C library converts them, because strtod and strtoull
 * would also accept leading spaces and signs. Refused text gives an empty optional.
 */
#include "PlainNumber.h"

#include <cerrno>
#include <cstdlib>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> PlainDecimal(const std::string& text) {
    size_t digits = 0, points = 0;
    for (const char c : text) {
        if (IsDigit(c)) {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else {
            return std::nullopt;
        }
    }
    // A lone "." has a point but no digit and is refused here.
    if (digits == 0 || points > 1) return std::nullopt;
    // strtod reads the plain form as written; the C locale's point is assumed throughout.
    return std::strtod(text.c_str(), nullptr);
}

std::optional<uint64_t> PlainWhole(const std::string& text) {
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (!IsDigit(c)) return std::nullopt;
    }
    // strtoull leaves errno alone on success, so an old ERANGE would look like overflow.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return value;
}
