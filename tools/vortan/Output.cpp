/*
 * Turns numbers, a server's bytes and the client's statistics into text. Format does the
 * printf-style work for most of the others, and only PrintTable prints; the rest return strings.
 * No state is kept between calls.
 */
#include "Output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>

// Formats twice: the first pass only measures, the second writes into a string of that size. The
// first pass uses up its argument list, so the second needs the copy. A formatting error, like an
// empty result, gives an empty string.
std::string Format(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(size > 0 ? size_t(size) : 0, '\0');
    // The size passed counts the terminating zero, which lands on the string's own terminator. For
    // "abc" that is 4; passing 3 would cut off the c.
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

namespace {

template <typename Number>
std::string ShortestOf(Number value) {
    if (std::isnan(value)) return "nan";  // whatever its sign
    if (value == 0) value = 0;            // no -0
    // The longest shortest form of a double has 24 characters, as in -2.2250738585072014e-308, so
    // the conversion cannot run out of room. It writes no terminating zero, hence the length taken
    // from written.ptr.
    char text[32];
    const std::to_chars_result written = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, written.ptr);
}

}  // namespace

std::string Shortest(float value) { return ShortestOf(value); }

std::string Shortest(double value) { return ShortestOf(value); }

std::string Printable(const char* text) {
    std::string printable(text);
    for (char& c : printable) {
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    return printable;
}

std::string Dotted(const uint8_t bytes[4]) { return Format("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]); }

std::string ProtocolText(const uint8_t version[4]) { return Format("%u.%u", version[0], version[1]); }

std::string StreamText(const sServerDescription& server) {
    if (!server.HasConnectionInfo) return "";
    if (!server.ServerMulticast) return Format("unicast from port %u", server.ServerDataPort);
    return Format("multicast %s:%u", Dotted(server.ServerMulticastAddress).c_str(), server.ServerDataPort);
}

void PrintTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length: the list of widths grows to the longest row and never shrinks
        // for a shorter one.
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Pads to the column's width plus two blanks: a 4-byte cell in a column 7 wide gets 5.
            // The last cell of a row is not padded, so lines have no trailing blanks.
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

std::string ClockEstimateText(const sVortanClientStatistics& statistics) {
    if (!statistics.clockEstimateValid) return "no estimate (no echo answered yet, or no server clock rate)";
    return Format("server clock %+.6f s from the local one, round trip %.3f ms, %.1f s old",
                  statistics.clockOffsetSeconds, 1000 * statistics.roundTripSeconds,
                  statistics.clockEstimateAgeSeconds);
}

std::vector<std::string> StatisticsLines(const sVortanClientStatistics& s) {
    // The %llu format needs unsigned long long, which on some platforms is a different type from
    // uint64_t.
    const auto n = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    return {
        Format("  datagrams: command %llu, data %llu; dropped: length %llu, foreign sender %llu, read failed %llu, "
               "out of memory %llu",
               n(s.commandDatagrams), n(s.dataDatagrams), n(s.droppedLengthMismatch), n(s.droppedForeignSender),
               n(s.droppedReadFailed), n(s.droppedOutOfMemory)),
        Format("  frames: decoded %llu, delivered %llu, lost %llu, duplicated %llu, restarts %llu; refused %llu "
               "(count out of range %llu, bytes exceeded %llu, no server version %llu)",
               n(s.framesDecoded), n(s.framesDelivered), n(s.framesLost), n(s.framesDuplicated), n(s.frameRestarts),
               n(s.framesRefused), n(s.refusedCountOutOfRange), n(s.refusedBytesExceeded), n(s.refusedNoServerVersion)),
        Format("  requests: sent %llu, answered %llu, timed out %llu, refused %llu; echoes: sent %llu, answered "
               "%llu, ignored %llu",
               n(s.requestsSent), n(s.requestsAnswered), n(s.requestsTimedOut), n(s.requestsRefused),
               n(s.echoRequestsSent), n(s.echoResponses), n(s.echoResponsesIgnored)),
        "  clock: " + ClockEstimateText(s),
    };
}
