/*
 * Turns the command line into a ViewerOptions through a table: an entry has the option's name,
 * whether it takes a value, and a function that checks the value and stores it. ParseViewerOptions
 * splits off an attached value, finds the entry, fetches the value from the next argument if need
 * be, and applies the entry. The first mistake throws ViewerUsageError and no options are
 * returned. An option given twice keeps its last value.
 */
#include "ViewerOptions.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace {

// The defaults and limits are written out by hand here, so a change to ViewerOptions' initial
// values or to the parsers' ranges must be repeated in this text.
const char* const kUsage = R"(Usage: vortan view [OPTIONS]

Connects to a tracking server and serves a live 3D view of its stream to web browsers:
markers, rigid bodies with their axes and names, skeletons, force plates with their force
vectors, and beside them the stream's health (frame rate, frames lost, latency, the
server's clock) with plots over the last 30 s, the server's information and its model
descriptions. Prints the address to open; stops at Ctrl-C.

Options:
  --address ADDRESS          the server's IPv4 address (default 127.0.0.1)
  --command-port PORT        the server's command port (default 1510)
  --data-port PORT           the server's data port (default 1511)
  --multicast-group GROUP    the multicast group of the stream (default 239.255.42.99)
  --unicast                  receive the stream by unicast (default: by multicast)
  --local-interface ADDRESS  the local IPv4 address to use (default: the one routed to the server)
  --listen ADDRESS:PORT      where the page is served (default 127.0.0.1:8511; 0.0.0.0
                             serves every interface; port 0 lets the system pick)
  --max-rate HZ              frames per second sent to each browser at most (default 60);
                             a browser that is slower gets the newest frame when it is ready
  --help                     show this text
)";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Accepts four dotted decimal numbers and no host names. The result is in network byte order;
// callers that store the text call this just for the check.
in_addr ParseAddress(const std::string& option, const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        throw ViewerUsageError(option + ": " + Quoted(text) + " is not an IPv4 address");
    }
    return address;
}

// `lowest` is 1 for the tracking server's ports and 0 for the listening port, where 0 lets the
// system pick.
uint16_t ParsePort(const std::string& option, const std::string& text, unsigned long lowest) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value < lowest || value > 65535) {
        throw ViewerUsageError(option + " takes a port from " + std::to_string(lowest) + " to 65535, not " +
                               Quoted(text));
    }
    return static_cast<uint16_t>(value);
}

double ParseRate(const std::string& option, const std::string& text) {
    // The lower bound also keeps the rate away from zero, as the server divides by it to get the
    // frame period.
    constexpr double kLowest = 1, kHighest = 1000;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The range is written as a negation so that NaN fails too: strtod reads "nan", and both
    // comparisons with it are false.
    if (text.empty() || *end != '\0' || errno != 0 || !(value >= kLowest && value <= kHighest)) {
        throw ViewerUsageError(option + " takes frames per second from 1 to 1000, not " + Quoted(text));
    }
    return value;
}

void ParseListen(const std::string& option, const std::string& text, ViewerOptions& options) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw ViewerUsageError(option + " takes ADDRESS:PORT, not " + Quoted(text));
    const std::string address = text.substr(0, colon);
    ParseAddress(option, address);
    options.listenPort = ParsePort(option, text.substr(colon + 1), 0);
    options.listenAddress = address;
}

struct OptionEntry {
    const char* name;
    bool takesValue;
    // `name` is passed along for the error messages, so one parser can serve several options.
    void (*apply)(ViewerOptions& options, const std::string& name, const std::string& value);
};

const OptionEntry kOptions[] = {
    {"--address", true,
     [](ViewerOptions& o, const std::string& n, const std::string& v) {
         ParseAddress(n, v);
         o.address = v;
     }},
    {"--command-port", true,
     [](ViewerOptions& o, const std::string& n, const std::string& v) { o.commandPort = ParsePort(n, v, 1); }},
    {"--data-port", true,
     [](ViewerOptions& o, const std::string& n, const std::string& v) { o.dataPort = ParsePort(n, v, 1); }},
    {"--multicast-group", true,
     [](ViewerOptions& o, const std::string& n, const std::string& v) {
         if (!IN_MULTICAST(ntohl(ParseAddress(n, v).s_addr))) {
             throw ViewerUsageError(n + ": " + Quoted(v) + " is not a multicast group (224.0.0.0 to 239.255.255.255)");
         }
         o.multicastGroup = v;
     }},
    {"--unicast", false, [](ViewerOptions& o, const std::string&, const std::string&) { o.unicast = true; }},
    {"--local-interface", true,
     [](ViewerOptions& o, const std::string& n, const std::string& v) {
         ParseAddress(n, v);
         o.localInterface = v;
     }},
    {"--listen", true, [](ViewerOptions& o, const std::string& n, const std::string& v) { ParseListen(n, v, o); }},
    {"--max-rate", true,
     [](ViewerOptions& o, const std::string& n, const std::string& v) { o.maxRate = ParseRate(n, v); }},
    {"--help", false, [](ViewerOptions& o, const std::string&, const std::string&) { o.help = true; }},
};

// Null for an unknown name; otherwise a pointer into the static table. "-h" has no entry of its
// own and leads to that of "--help".
const OptionEntry* FindOption(const std::string& name) {
    for (const OptionEntry& entry : kOptions) {
        if (name == entry.name || (name == "-h" && std::string(entry.name) == "--help")) return &entry;
    }
    return nullptr;
}

}  // namespace

// "--help" just sets its flag and parsing goes on, so a mistake after it still throws.
ViewerOptions ParseViewerOptions(const std::vector<std::string>& arguments) {
    ViewerOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string argument = arguments[i];
        std::optional<std::string> attached;  // the value of --option=value
        // Splits at the first '=', so any later one stays in the value. "-h=1" has a single dash,
        // is left whole and ends as an unknown option.
        if (const size_t equals = argument.find('='); argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            attached = argument.substr(equals + 1);
            argument.resize(equals);
        }
        const OptionEntry* entry = FindOption(argument);
        if (!entry) {
            throw ViewerUsageError((argument.rfind('-', 0) == 0 ? "unknown option " : "unexpected argument ") +
                                   Quoted(argument));
        }
        std::string value;
        if (entry->takesValue) {
            // "--address=" counts as a value, an empty one, and is left to the option's own check
            // to refuse.
            if (attached) {
                value = *attached;
            } else if (i + 1 < arguments.size()) {
                // The next argument is taken whatever it looks like: "--address --unicast" tries
                // "--unicast" as the address and fails there.
                value = arguments[++i];
            } else {
                throw ViewerUsageError(argument + " needs a value");
            }
        } else if (attached) {
            throw ViewerUsageError(argument + " takes no value");
        }
        entry->apply(options, entry->name, value);
    }
    return options;
}

const char* ViewerUsage() { return kUsage; }
