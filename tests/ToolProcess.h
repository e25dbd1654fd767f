// The command-line tools run as child processes: their standard output and error read line
// by line, every wait bounded; a process a test leaves running is killed and reaped.
// RunningSim needs VORTAN_SIM_PATH, the path of vortan-sim.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackSocket.h"
#include "VortanCAPI.h"

// What `tool --version` prints: its own version, then the version of the library it loaded.
inline std::regex VersionLine(const std::string& tool) {
    unsigned char library[4];
    Vortan_GetVersion(library);
    std::string pattern = tool + " [0-9]+\\.[0-9]+\\.[0-9]+, libVortan ";
    for (int i = 0; i < 4; ++i) pattern += (i ? "\\." : "") + std::to_string(library[i]);
    return std::regex(pattern);
}

// Where a tool runs: in the test's network, or in a namespace of its own with no interface up,
// where nothing it sends can leave it.
enum class Network { Shared, Isolated };

// The exit code of a tool that could not be isolated.
constexpr int kNotIsolated = 126;

// Whether this process may make a network namespace for a tool.
inline bool CanIsolate() {
    const pid_t child = fork();
    if (child == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A tool running with the given arguments.
class ToolProcess {
public:
    ToolProcess(const std::string& path, const std::vector<std::string>& arguments, Network network = Network::Shared) {
        int out[2], err[2];
        EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
        EXPECT_EQ(0, pipe2(err, O_CLOEXEC));
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        mPid = fork();
        if (mPid == 0) {  // only async-signal-safe calls until exec
            if (network == Network::Isolated && unshare(CLONE_NEWNET) != 0) _exit(kNotIsolated);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        mOut.fd = out[0];
        mErr.fd = err[0];
    }
    ~ToolProcess() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        close(mOut.fd);
        close(mErr.fd);
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // The next line it prints, or nothing when none comes within `within` (or it closed
    // its output).
    std::optional<std::string> Line(Loopback::milliseconds within = Loopback::kArrival) {
        return ReadLine(mOut, within);
    }
    std::optional<std::string> ErrorLine(Loopback::milliseconds within = Loopback::kArrival) {
        return ReadLine(mErr, within);
    }

    void Signal(int signal) { kill(mPid, signal); }

    // Its exit code once it ends within `within`; nothing when it does not (it is killed)
    // or dies of a signal.
    std::optional<int> ExitCode(Loopback::milliseconds within = Loopback::kArrival) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        int status = 0;
        while (waitpid(mPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(Loopback::milliseconds(10));
        }
        mPid = -1;
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
    }

private:
    struct Output {
        int fd = -1;
        std::string pending;
    };

    static std::optional<std::string> ReadLine(Output& output, Loopback::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const size_t newline = output.pending.find('\n');
            if (newline != std::string::npos) {
                std::string line = output.pending.substr(0, newline);
                output.pending.erase(0, newline + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<Loopback::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{output.fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, int(left.count())) != 1) return std::nullopt;
            char chunk[512];
            const ssize_t got = read(output.fd, chunk, sizeof(chunk));
            if (got <= 0) return std::nullopt;  // it closed its output
            output.pending.append(chunk, size_t(got));
        }
    }

    pid_t mPid = -1;
    Output mOut, mErr;
};

// vortan-sim running with the given arguments.
class SimProcess : public ToolProcess {
public:
    explicit SimProcess(const std::vector<std::string>& arguments, Network network = Network::Shared)
        : ToolProcess(VORTAN_SIM_PATH, arguments, network) {}
};

// vortan-sim serving on ports the system picked, which its ready line names.
class RunningSim {
public:
    explicit RunningSim(std::vector<std::string> arguments) : mProcess(WithOwnPorts(std::move(arguments))) {
        const auto ready = mProcess.Line();
        if (!ready) {
            ADD_FAILURE() << "no ready line; it said: " << mProcess.ErrorLine().value_or("nothing");
            return;
        }
        mReadyLine = *ready;
        unsigned major = 0, minor = 0;
        const bool multicast =
            std::sscanf(ready->c_str(), "vortan-sim: serving protocol %u.%u on 127.0.0.1:%hu, multicast %*[0-9.]:%hu",
                        &major, &minor, &mCommandPort, &mDataPort) == 4;
        const bool unicast =
            std::sscanf(ready->c_str(), "vortan-sim: serving protocol %u.%u on 127.0.0.1:%hu, unicast from port %hu",
                        &major, &minor, &mCommandPort, &mDataPort) == 4;
        EXPECT_TRUE(multicast || unicast) << *ready;
    }

    SimProcess& Process() { return mProcess; }
    const std::string& ReadyLine() const { return mReadyLine; }
    Loopback::Endpoint Command() const { return {"127.0.0.1", mCommandPort}; }
    uint16_t DataPort() const { return mDataPort; }

    // Ctrl-C: it says how many frames it sent and exits with 0.
    void StopCleanly() {
        mProcess.Signal(SIGINT);
        std::optional<std::string> line;
        while ((line = mProcess.Line()) && line->rfind("vortan-sim: stopped after ", 0) != 0) {
        }
        EXPECT_TRUE(line) << "no closing line";
        EXPECT_EQ(mProcess.ExitCode(), 0);
    }

private:
    static std::vector<std::string> WithOwnPorts(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--command-port", "0", "--data-port", "0"});
        return arguments;
    }

    SimProcess mProcess;
    std::string mReadyLine;
    uint16_t mCommandPort = 0;
    uint16_t mDataPort = 0;
};
