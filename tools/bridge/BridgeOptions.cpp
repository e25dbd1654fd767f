/*
 * Turns the command line into a BridgeOptions through one table, which serves both the parser and
 * the help text. ParseBridgeOptions looks up each argument with Find and lets the entry's apply
 * function check and store the value. Rules that involve several options wait until all arguments
 * are read, as options may come in any order: CheckMqtt tests the combinations, and then the
 * broker's default port is chosen. Mistakes found here are thrown as UsageError, with the option's
 * name in the text.
 */
#include "BridgeOptions.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "HostAddress.h"
#include "PlainNumber.h"

namespace VortanBridge {

namespace {

// The bounds are compared as unsigned numbers, so lowest must not be negative. For a port from 1
// to 65535, both 0 and 65536 are refused with a message that quotes the text given, and the
// callers' casts to narrower types lose nothing.
long ParseWhole(const std::string& option, const std::string& text, long lowest, long highest) {
    const std::optional<uint64_t> value = PlainWhole(text);
    if (!value || *value < uint64_t(lowest) || *value > uint64_t(highest)) {
        throw UsageError(option + " takes a whole number from " + std::to_string(lowest) + " to " +
                         std::to_string(highest) + ", not \"" + text + "\"");
    }
    return long(*value);
}

std::string NotEmpty(const std::string& option, const std::string& text) {
    if (text.empty()) throw UsageError(option + " needs a value that is not empty");
    return text;
}

// Creates the settings on first use, so --mqtt-username may come before --mqtt. The settings can
// therefore exist without a host, which CheckMqtt detects by the empty host.
MqttSettings& Mqtt(BridgeOptions& options) {
    if (!options.mqtt) options.mqtt.emplace();
    return *options.mqtt;
}

struct Option {
    const char* name;
    const char* value;  // what its value stands for; null for a flag
    const char* help;
    // Gets the option's name as well, for the error messages. A flag is called with an empty value
    // and ignores it.
    void (*apply)(BridgeOptions& options, const std::string& name, const std::string& value);
};

// The help text lists the options in this order. A new entry is parsed and documented with no
// other change, but a rule that ties it to other options belongs in CheckMqtt.
const Option kOptions[] = {
    {"--address", "ADDRESS", "the tracking server's IPv4 address or host name (default 127.0.0.1)",
     [](BridgeOptions& o, const std::string& n, const std::string& v) {
         // The options keep what DottedAddress returns, not the text typed, so the messages and
         // the default server name show that form.
         o.address = DottedAddress(HostAddress(n, v));
     }},
    {"--command-port", "PORT", "the server's command port (default 1510)",
     [](BridgeOptions& o, const std::string& n, const std::string& v) {
         o.commandPort = uint16_t(ParseWhole(n, v, 1, 65535));
     }},
    {"--data-port", "PORT", "the server's data port (default 1511)",
     [](BridgeOptions& o, const std::string& n, const std::string& v) {
         o.dataPort = uint16_t(ParseWhole(n, v, 1, 65535));
     }},
    {"--multicast-group", "GROUP", "the multicast group of the stream (default 239.255.42.99)",
     [](BridgeOptions& o, const std::string& n, const std::string& v) {
         o.multicastGroup = DottedAddress(MulticastGroupAddress(n, v));
     }},
    {"--unicast", nullptr,
     "receive the stream by unicast (default: by multicast; the mode the server announces is taken)",
     [](BridgeOptions& o, const std::string&, const std::string&) { o.unicast = true; }},
    {"--local-interface", "ADDRESS",
     "the local IPv4 address or host name to use (default: the one routed to the server)",
     [](BridgeOptions& o, const std::string& n, const std::string& v) {
         o.localInterface = DottedAddress(HostAddress(n, v));
     }},
    {"--dds", nullptr, "publish on DDS, as ROS 2 topics",
     [](BridgeOptions& o, const std::string&, const std::string&) { o.dds = true; }},
    {"--domain", "N", "the DDS domain (default 0, as ROS_DOMAIN_ID)",
     [](BridgeOptions& o, const std::string& n, const std::string& v) {
         o.domain = uint32_t(ParseWhole(n, v, 0, 232));
     }},
    {"--frame-id", "NAME", "the frame the poses are given in, header.frame_id (default world)",
     [](BridgeOptions& o, const std::string& n, const std::string& v) { o.frameId = NotEmpty(n, v); }},
    {"--mqtt", "HOST[:PORT]", "publish to this MQTT broker (port 1883, or 8883 with TLS)",
     [](BridgeOptions& o, const std::string& n, const std::string& v) {
         // The last colon separates the port: "broker:1884" gives host "broker" and port 1884.
         // Without a colon, substr takes the whole text as the host, and ":1884" is refused
         // because its host is empty.
         const size_t colon = v.rfind(':');
         Mqtt(o).host = NotEmpty(n, v.substr(0, colon));
         // Without a port, 0 until it is known whether TLS is asked for.
         Mqtt(o).port =
             colon == std::string::npos ? 0 : uint16_t(ParseWhole(n + " port", v.substr(colon + 1), 1, 65535));
     }},
    {"--max-rate", "HZ", "send at most this many frames a second to MQTT (default: every frame)",
     [](BridgeOptions& o, const std::string& n, const std::string& v) {
         char* end = nullptr;
         const double rate = std::strtod(v.c_str(), &end);
         // strtod stops at the first character it cannot use, so "30Hz" leaves end at the "H" and
         // is refused. Empty text needs its own test, since end then already points at the
         // terminating zero. Writing the range as a negated condition also refuses NaN, which
         // fails both comparisons. As 0 is out of range, it stays free to mean every frame.
         if (v.empty() || *end != '\0' || !(rate >= 0.01 && rate <= 100000)) {
             throw UsageError(n + " takes a number of frames a second from 0.01 to 100000, not \"" + v + "\"");
         }
         o.maxRate = rate;
     }},
    {"--server-name", "NAME", "<server> in the MQTT topics (default: the server's address)",
     [](BridgeOptions& o, const std::string& n, const std::string& v) { o.serverName = NotEmpty(n, v); }},
    {"--mqtt-username", "NAME", "the username at the broker",
     [](BridgeOptions& o, const std::string& n, const std::string& v) { Mqtt(o).username = NotEmpty(n, v); }},
    {"--mqtt-password-file", "FILE",
     "the password at the broker: the first line of FILE (default: $VORTAN_MQTT_PASSWORD)",
     [](BridgeOptions& o, const std::string& n, const std::string& v) { o.passwordFile = NotEmpty(n, v); }},
    {"--mqtt-cafile", "FILE", "TLS to the broker, trusting the certificates in FILE",
     [](BridgeOptions& o, const std::string& n, const std::string& v) { Mqtt(o).caFile = NotEmpty(n, v); }},
    {"--mqtt-capath", "DIR", "TLS to the broker, trusting the certificates in DIR",
     [](BridgeOptions& o, const std::string& n, const std::string& v) { Mqtt(o).caPath = NotEmpty(n, v); }},
    {"--mqtt-certfile", "FILE", "the bridge's own TLS certificate, for brokers that ask for one",
     [](BridgeOptions& o, const std::string& n, const std::string& v) { Mqtt(o).certFile = NotEmpty(n, v); }},
    {"--mqtt-keyfile", "FILE", "the unencrypted key of that certificate",
     [](BridgeOptions& o, const std::string& n, const std::string& v) { Mqtt(o).keyFile = NotEmpty(n, v); }},
    {"--verbose", nullptr, "show the library's log lines on standard error",
     [](BridgeOptions& o, const std::string&, const std::string&) { o.verbose = true; }},
    {"--help", nullptr, "show this text",
     [](BridgeOptions& o, const std::string&, const std::string&) { o.help = true; }},
};

const Option* Find(const std::string& name) {
    for (const Option& option : kOptions) {
        // -h is an alias known only here; the entry returned is that of --help.
        if (name == option.name || (name == "-h" && std::string(option.name) == "--help")) return &option;
    }
    return nullptr;
}

// The MQTT options that mean nothing without a broker, or without each other.
void CheckMqtt(const BridgeOptions& options) {
    if (!options.dds && !options.mqtt) throw UsageError("bridge needs an output: --dds, --mqtt HOST[:PORT] or both");
    if (!options.mqtt) {
        // These three are stored outside the MQTT settings, so using them does not create the
        // settings and they need a test of their own. A rate given by the user is at least 0.01,
        // so maxRate > 0 means that the option was used.
        if (options.maxRate > 0 || !options.serverName.empty() || !options.passwordFile.empty()) {
            throw UsageError("--max-rate, --server-name and --mqtt-password-file go with --mqtt");
        }
        return;
    }
    const MqttSettings& mqtt = *options.mqtt;
    // The settings exist but have no host: some other MQTT option made them and --mqtt was not
    // given.
    if (mqtt.host.empty()) throw UsageError("the MQTT options need --mqtt HOST[:PORT]");
    if (!options.passwordFile.empty() && mqtt.username.empty()) {
        throw UsageError("--mqtt-password-file needs --mqtt-username");
    }
    // A certificate or key of the bridge's own means nothing without TLS, and TLS is asked for by
    // naming the certificates to trust.
    if ((!mqtt.certFile.empty() || !mqtt.keyFile.empty()) && mqtt.caFile.empty() && mqtt.caPath.empty()) {
        throw UsageError("--mqtt-certfile and --mqtt-keyfile need --mqtt-cafile or --mqtt-capath");
    }
    // True when exactly one of the two is given; both or neither pass.
    if (mqtt.certFile.empty() != mqtt.keyFile.empty()) {
        throw UsageError("--mqtt-certfile and --mqtt-keyfile go together");
    }
}

}  // namespace

// Options are applied in the order given, so when one is repeated the later value replaces the
// earlier.
BridgeOptions ParseBridgeOptions(const std::vector<std::string>& arguments) {
    BridgeOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string argument = arguments[i];
        std::optional<std::string> attached;  // the value of --option=value
        // rfind with position 0 tests for the prefix only. The first equals sign splits the
        // argument, so "--mqtt-cafile=a=b" gives the value "a=b", and "--frame-id=" gives an empty
        // value, which is not the same as a missing one.
        if (const size_t equals = argument.find('='); argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            attached = argument.substr(equals + 1);
            argument.resize(equals);
        }
        const Option* option = Find(argument);
        if (!option) {
            throw UsageError(argument.rfind('-', 0) == 0 ? "unknown option \"" + argument + "\""
                                                         : "unexpected argument \"" + argument + "\"");
        }
        std::string value;
        if (option->value) {
            if (attached) {
                value = *attached;
            } else if (i + 1 < arguments.size()) {
                // The value is the next argument, and advancing i keeps it from being read as an
                // option itself.
                value = arguments[++i];
            } else {
                throw UsageError(argument + " needs a value");
            }
        } else if (attached) {
            throw UsageError(argument + " takes no value");
        }
        // Passes the name from the table rather than the text typed, so -h is reported as --help.
        option->apply(options, option->name, value);
    }
    // With --help nothing is connected, so no output is required. The port may still be 0 in the
    // options returned.
    if (options.help) return options;
    CheckMqtt(options);
    // Chosen only now because the TLS options may follow --mqtt: "--mqtt broker --mqtt-cafile
    // ca.pem" ends with port 8883, and without the second option with 1883. A port of 0 cannot
    // come from the user, since 1 is the lowest accepted.
    if (options.mqtt && options.mqtt->port == 0) {
        const bool tls = !options.mqtt->caFile.empty() || !options.mqtt->caPath.empty();
        options.mqtt->port = tls ? 8883 : 1883;
    }
    return options;
}

std::string BridgeHelp() {
    std::string help = R"(Usage: vortan bridge [OPTIONS] [--dds] [--mqtt HOST[:PORT]]

Connects to the tracking server as a client and republishes every frame, on DDS
as ROS 2 topics, on MQTT as JSON, or both:

DDS (Eclipse Cyclone DDS; its configuration from CYCLONEDDS_URI), as ROS 2 names
them:
  /tf                   tf2_msgs/msg/TFMessage, a transform per tracked body
  /vortan/<body>/pose   geometry_msgs/msg/PoseStamped, per tracked rigid body
  /vortan/frame         vortan/msg/Frame, the whole frame
  /vortan/descriptions  vortan/msg/Descriptions (reliable, transient local)
MQTT:
  vortan/<server>/rigid_bodies/<body>   each rigid body of each frame
  vortan/<server>/frame                 the whole frame
  vortan/<server>/descriptions          the server's descriptions, retained

Stamps are the local wall-clock time of the frame's mid-exposure once the client
has an estimate of the server's clock, else of the frame's arrival. Names that
ROS 2 or MQTT do not allow are mapped: every character but letters, digits and
'_' becomes '_', runs of '_' shrink to one and none is kept at either end, and a
name that is then empty or starts with a digit gets "body_" (or "server_") in
front; of two bodies with one name, the one with the lower ID keeps it and the
other gets "_<ID>" added.

Once a second it prints the frames in with the client's state, the frames lost
on the way, the datagrams it dropped and the latency; and per output the frames
published and those dropped (a newer frame came first) or not sent (the broker
away or slow). A broker that is away is tried again with a growing pause. Ctrl-C
stops it.

Options:
)";
    // Each option's help in a column of its own, wrapped at 80 columns.
    constexpr size_t kColumn = 29, kColumns = 80;
    for (const Option& option : kOptions) {
        std::string line = "  " + std::string(option.name) + (option.value ? std::string(" ") + option.value : "");
        // Pads to the help column, or by one space when the option is too long for it. "
        // --mqtt-password-file FILE" has 27 characters and gets two spaces.
        line.resize(std::max(line.size() + 1, kColumn), ' ');
        std::istringstream words(option.help);
        std::string word;
        bool first = true;
        while (words >> word) {
            // A line may fill column 80 exactly. The first word of a line is placed without the
            // test, so a word too long for the column cannot produce endless empty lines.
            if (!first && line.size() + 1 + word.size() > kColumns) {
                help += line + "\n";
                line = std::string(kColumn, ' ');
                first = true;
            }
            line += (first ? "" : " ") + word;
            first = false;
        }
        // Writes the last line of the option, which the loop leaves unfinished.
        help += line + "\n";
    }
    return help;
}

}  // namespace VortanBridge
