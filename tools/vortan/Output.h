// What vortan prints: formatted text, a server's texts made safe, tables.
#pragma once

#include <Vortan.h>

#include <cstdint>
#include <string>
#include <vector>

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A number in the shortest form that reads back as the same value: 0.0002, not
// 0.000199999995; 0 for -0; "nan", "inf" or "-inf" for what is not finite.
std::string Shortest(float value);
std::string Shortest(double value);

// A server's text made safe for a terminal: anything but printable ASCII becomes '?'.
std::string Printable(const char* text);

// An address or a version: four bytes, the first first.
std::string Dotted(const uint8_t bytes[4]);

std::string ProtocolText(const uint8_t version[4]);

// Where the server says it streams; empty when its information does not tell.
std::string StreamText(const sServerDescription& server);

// Rows printed with every column as wide as its widest cell.
void PrintTable(const std::vector<std::vector<std::string>>& rows);

// The client's clock estimate in one line: the server's clock against the local one, the
// round trip it rests on and its age; or why there is none.
std::string ClockEstimateText(const sVortanClientStatistics& statistics);

// The client's counters in a few lines: datagrams, drops by cause, frames, requests, echoes.
std::vector<std::string> StatisticsLines(const sVortanClientStatistics& statistics);
