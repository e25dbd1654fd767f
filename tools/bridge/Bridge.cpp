/*
 * Connects to one tracking server, hands its frames to one worker per output, and prints a line of
 * rates once a second until a stop signal arrives. BridgeCommand turns arguments into options and
 * failures into an exit status, and RunBridge does the work between. The order there matters:
 * connect, fetch the descriptions, make the workers and give them the descriptions, and only then
 * attach the fanout to the client, so that frames find the workers ready. The main thread's loop
 * handles no frame itself; it waits and reads counters.
 */
#include "Bridge.h"

#include <Vortan.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "DdsOutput.h"
#include "Disconnecting.h"
#include "FollowServer.h"
#include "MqttOutput.h"
#include "OutputWorker.h"

namespace VortanBridge {

namespace {

using std::chrono::steady_clock;

constexpr const char* kPasswordVariable = "VORTAN_MQTT_PASSWORD";

// One line on standard output, whole, from any thread.
void Say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("vortan bridge: %s\n", line.c_str());
    // Without the flush, a line sent to a pipe or a file would stay in the buffer and show up
    // late.
    std::fflush(stdout);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Text past 511 characters is cut off: vsnprintf stays within the array and ends it with a
    // zero.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

std::string ServerText(const BridgeOptions& options) {
    return options.address + ":" + std::to_string(options.commandPort);
}

void Connect(VortanClient& client, const BridgeOptions& options) {
    const Reception asked{options.unicast, options.multicastGroup, options.dataPort};
    // What comes back in followed.reception can differ from what the options asked for, and only
    // then is it announced.
    const Followed followed =
        ConnectFollowingServer(client, {options.address, options.commandPort, options.localInterface, asked}, true);
    if (followed.result == ErrorCode_OK) {
        if (followed.reception != asked)
            Say("following " + ServerText(options) + ", which streams " + HowItStreams(followed.reception));
        return;
    }
    // A network error gets wording of its own, other codes are shown by number. Either exception
    // reaches BridgeCommand and ends the run with status 1.
    if (followed.result == ErrorCode_Network) throw std::runtime_error("no answer from " + ServerText(options));
    throw std::runtime_error("cannot connect to " + ServerText(options) + " (error " +
                             std::to_string(int(followed.result)) + ")");
}

std::shared_ptr<const BridgeDescriptions> FetchDescriptions(VortanClient& client, const BridgeOptions& options,
                                                            const std::string& server) {
    sDataDescriptions* list = nullptr;
    // Missing descriptions do not stop the bridge, as BridgeDescriptions::From accepts a null list
    // and still records the server's name.
    if (client.GetDataDescriptionList(&list, VOR_ALL_DESCRIPTIONS) != ErrorCode_OK || !list) {
        Say("no descriptions from " + ServerText(options) + "; the rigid bodies are named body_<ID>");
    }
    auto descriptions = std::make_shared<const BridgeDescriptions>(BridgeDescriptions::From(list, server));
    // The copy has strings and numbers of its own, so the library's list can go at once.
    VortanClient::FreeDescriptions(list);
    return descriptions;
}

// The broker password: the first line of the file given, else the environment's; never shown.
std::string MqttPassword(const BridgeOptions& options) {
    // Needs options.mqtt to hold a value, which MakeOutputs checks before calling. The environment
    // variable counts only when a username is given; otherwise the password is empty.
    if (options.passwordFile.empty()) {
        const char* variable = std::getenv(kPasswordVariable);
        return options.mqtt->username.empty() || !variable ? "" : variable;
    }
    std::ifstream file(options.passwordFile);
    std::string password;
    // An empty file fails here because getline reads nothing, while a file whose first line is
    // blank gives an empty password.
    if (!file || !std::getline(file, password)) {
        throw std::runtime_error("cannot read the password from " + options.passwordFile);
    }
    // getline removes the line feed but leaves the carriage return of a file with Windows line
    // ends, which would become part of the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

std::vector<std::unique_ptr<OutputWorker>> MakeOutputs(const BridgeOptions& options, const VortanClient& client,
                                                       const std::string& server) {
    std::vector<std::unique_ptr<OutputWorker>> workers;
    if (options.dds) {
        // DDS gets 0 where MQTT gets the limit, since --max-rate is for MQTT alone.
        workers.push_back(
            std::make_unique<OutputWorker>(std::make_unique<DdsOutput>(options.domain, options.frameId), client, 0));
    }
    if (options.mqtt) {
        // The password goes into a copy, so the options never hold it.
        MqttSettings settings = *options.mqtt;
        settings.password = MqttPassword(options);
        workers.push_back(std::make_unique<OutputWorker>(std::make_unique<MqttOutput>(settings, server, Say), client,
                                                         options.maxRate));
    }
    return workers;
}

// Counts since the start, and the frames of the last second.
class Statistics {
public:
    // Keeps references, so the client, the fanout and the workers have to outlive it. mPublished
    // is indexed like mWorkers and sized once, so no worker may be added later.
    Statistics(const VortanClient& client, const FrameFanout& fanout,
               const std::vector<std::unique_ptr<OutputWorker>>& workers)
        : mClient(client),
          mFanout(fanout),
          mWorkers(workers),
          mLast(steady_clock::now()),
          mPublished(workers.size(), 0) {}

    // Each call sets the starting point of the next, so a second caller would split the counts
    // between the two. Rates use the time really elapsed: 480 new frames after 2 s give 240.0 Hz.
    std::string Line() {
        const auto now = steady_clock::now();
        // The lower bound keeps the divisions finite when two calls come almost together.
        const double seconds = std::max(1e-3, std::chrono::duration<double>(now - mLast).count());
        mLast = now;
        const uint64_t frames = mFanout.Frames();
        std::string line = Format("%.1f Hz in", double(frames - mFrames) / seconds);
        mFrames = frames;
        line += ClientPart();
        for (size_t w = 0; w < mWorkers.size(); ++w) {
            const OutputWorker::Counts counts = mWorkers[w]->Totals();
            line += Format("  %s %.1f Hz, dropped %llu", mWorkers[w]->Name(),
                           double(counts.published - mPublished[w]) / seconds,
                           static_cast<unsigned long long>(counts.dropped));
            mPublished[w] = counts.published;
            const std::string state = mWorkers[w]->State();
            if (!state.empty()) {
                line += Format(", unsent %llu, %s", static_cast<unsigned long long>(counts.unsent), state.c_str());
            }
        }
        return line;
    }

private:
    // The client's side: its state, the frames the server sent that never came, the datagrams
    // it dropped, and the send-to-arrival latency once it knows the server's clock.
    std::string ClientPart() const {
        sVortanClientStatistics client{};
        client.size = sizeof(client);
        // A failed query leaves out this part only; the rest of the line is still printed.
        if (mClient.GetStatistics(&client) != ErrorCode_OK) return "";
        static const char* const kStates[] = {"disconnected", "connected", "stalled", "server lost?"};
        // A negative state becomes a large unsigned number, so the single test against 4 guards
        // both ends of the table.
        const unsigned state = unsigned(client.connectionState);
        const uint64_t dropped = client.droppedLengthMismatch + client.droppedForeignSender + client.droppedReadFailed +
                                 client.droppedOutOfMemory;
        std::string part =
            Format(" (%s, lost %llu, datagrams dropped %llu", state < 4 ? kStates[state] : "?",
                   static_cast<unsigned long long>(client.framesLost), static_cast<unsigned long long>(dropped));
        // The latency is left out while it is NaN or infinite; 0.0042 s is shown as 4.20 ms.
        if (std::isfinite(client.latencySeconds)) part += Format(", latency %.2f ms", 1000 * client.latencySeconds);
        return part + ")";
    }

    const VortanClient& mClient;
    const FrameFanout& mFanout;
    const std::vector<std::unique_ptr<OutputWorker>>& mWorkers;
    steady_clock::time_point mLast;
    uint64_t mFrames = 0;
    std::vector<uint64_t> mPublished;
};

std::string Outputs(const BridgeOptions& options, const std::string& server) {
    std::string text;
    if (options.dds) text += "DDS domain " + std::to_string(options.domain) + " (rt/tf, rt/vortan/...)";
    if (options.dds && options.mqtt) text += " and ";
    if (options.mqtt) {
        text += "MQTT broker " + options.mqtt->host + ":" + std::to_string(options.mqtt->port) + " (vortan/" + server +
                "/...)";
    }
    return text;
}

void RouteLibraryLog(bool verbose) {
    if (!verbose) return;
    VortanHelper::SetErrorMsgHandlerFunc([](Verbosity, const char* message) {
        // Trailing line ends are removed because fprintf adds one, which would otherwise leave
        // blank lines between messages.
        std::string text = message;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::fprintf(stderr, "libVortan: %s\n", text.c_str());
    });
}

}  // namespace

int RunBridge(const BridgeOptions& options, const StopSignals& signals) {
    const std::string server = ValidName(options.serverName.empty() ? options.address : options.serverName, "server");
    VortanClient client;
    Connect(client, options);
    const auto descriptions = FetchDescriptions(client, options, server);
    const auto workers = MakeOutputs(options, client, server);
    // Plain pointers for the fanout; the ownership stays with workers.
    std::vector<OutputWorker*> fed;
    for (const auto& worker : workers) {
        worker->SetDescriptions(descriptions);
        fed.push_back(worker.get());
    }
    FrameFanout fanout(fed);
    // The client stops calling it before the fanout and the workers go.
    const Disconnecting disconnectBeforeFanout(client);
    fanout.Attach(client);
    Say(ServerText(options) + " to " + Outputs(options, server) + "; Ctrl-C stops");

    Statistics statistics(client, fanout, workers);
    // The deadline advances from the previous one, not from now, so the time spent printing does
    // not add up. With a deadline at 10 s and the line done at 12.5 s, the inner loop moves it to
    // 12 and the loop's own step to 13.
    for (auto next = steady_clock::now() + std::chrono::seconds(1);; next += std::chrono::seconds(1)) {
        if (signals.Wait(next)) break;
        Say(statistics.Line());
        // A second that a busy machine made it miss is not made up for.
        while (next + std::chrono::seconds(1) <= steady_clock::now()) next += std::chrono::seconds(1);
    }
    // Disconnecting before the count is read makes it final, so the message and the test after it
    // see the same number.
    client.Disconnect();
    Say(Format("stopped after %llu frames", static_cast<unsigned long long>(fanout.Frames())));
    if (fanout.Frames() == 0) throw std::runtime_error("no frames from " + ServerText(options));
    return 0;
}

int BridgeCommand(const std::vector<std::string>& arguments) {
    BridgeOptions options;
    try {
        options = ParseBridgeOptions(arguments);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "vortan: %s\nTry 'vortan bridge --help'.\n", error.what());
        return 2;
    }
    if (options.help) {
        std::fputs(BridgeHelp().c_str(), stdout);
        return 0;
    }
    // Mistakes in the arguments have already returned 2, so an exception caught from here on means
    // status 1.
    try {
        const StopSignals signals;  // before any other thread
        RouteLibraryLog(options.verbose);
        return RunBridge(options, signals);
    } catch (const std::exception& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "vortan: %s\n", failure.what());
        return 1;
    }
}

}  // namespace VortanBridge
