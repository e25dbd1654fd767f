// The stream's health as the page shows it beside the scene: the client's own statistics and
// connection state, read a few times a second on the web server's thread.
#pragma once

#include <Vortan.h>

#include <chrono>

struct HealthReport {
    double seconds = 0;  // since the viewer started
    bool known = false;  // whether the statistics are a client's
    sVortanClientStatistics statistics{};
};

class StreamHealth {
public:
    // Without a client nothing is known.
    explicit StreamHealth(const VortanClient* client) : mClient(client), mStart(std::chrono::steady_clock::now()) {}

    HealthReport Sample(std::chrono::steady_clock::time_point now) const {
        HealthReport report;
        report.seconds = std::chrono::duration<double>(now - mStart).count();
        report.statistics.size = sizeof(report.statistics);
        report.known = mClient && mClient->GetStatistics(&report.statistics) == ErrorCode_OK;
        return report;
    }

private:
    const VortanClient* const mClient;
    const std::chrono::steady_clock::time_point mStart;
};
