// vortan request: one text request and its answer.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Commands.h"
#include "Connection.h"
#include "Output.h"

namespace {

int Request(const Options& options) {
    // Refused before a client exists, so an empty TEXT ends as a usage error and nothing is sent.
    if (options.operand.empty()) throw UsageError("request needs a TEXT that is not empty");
    VortanClient client;
    Connect(client, options, Receives::Answers);
    void* response = nullptr;
    int length = 0;
    // Seconds become whole milliseconds: 0.25 gives 250, and 0.0004, which rounds to 0, is raised
    // to 1.
    const int timeout = std::max(1, int(std::lround(options.timeout * 1000)));
    const ErrorCode result =
        client.SendMessageAndWait(options.operand.c_str(), options.attempts, timeout, &response, &length);
    if (result == ErrorCode_Other) {
        throw Failure(ServerName(options) + " does not know the request \"" + Printable(options.operand.c_str()) +
                      "\"");
    }
    if (result == ErrorCode_InvalidArgument) throw Failure("the request does not fit one packet");
    if (result != ErrorCode_OK) {
        throw Failure("no answer to \"" + Printable(options.operand.c_str()) + "\" from " + ServerName(options));
    }
    // Handled inside the library, a request has no answer to print.
    if (!response || length <= 0) return kExitSuccess;
    const auto* bytes = static_cast<const unsigned char*>(response);
    // Text is a final NUL with nothing before it but printable ASCII, newline, tab or carriage
    // return. The length check above keeps length - 1 in range, and the NUL is what lets printf
    // use %s below. A lone NUL counts as text and prints an empty line; a byte above 0x7e sends
    // the whole answer to the hexadecimal branch.
    const bool text = bytes[length - 1] == '\0' && std::all_of(bytes, bytes + length - 1, [](unsigned char c) {
                          return (c >= 0x20 && c <= 0x7e) || c == '\n' || c == '\t' || c == '\r';
                      });
    if (text) {
        std::printf("%s\n", reinterpret_cast<const char*>(bytes));
        return kExitSuccess;
    }
    // A newline follows every sixteenth byte and the last one, so 18 bytes print as a line of 16
    // and a line of 2.
    for (int i = 0; i < length; ++i) std::printf("%02x%c", bytes[i], (i % 16 == 15 || i + 1 == length) ? '\n' : ' ');
    return kExitSuccess;
}

}  // namespace

const CommandEntry kRequestCommand = {
    "request",
    "TEXT",
    "send a text request and print the answer",
    R"(Connects, sends TEXT as a text request and prints the answer: as text when it
is text, otherwise as hexadecimal bytes. Fails when the server does not know the
request or does not answer.
)",
    true,
    {{"--timeout"}, {"--attempts"}},
    Request,
};
