// Log routing: every line of the library goes to the one process-wide callback, and the
// lines a listener logs about untrusted datagrams are limited per kind.
#include "log/Log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "VortanHelper.h"

namespace VortanHelper {

namespace {

// The one process-wide log route; read once per message, so a change made while other
// threads log takes effect for their later messages.
std::atomic<LogCallback> msUserLogCallback{nullptr};

}  // namespace

ErrorCode SetErrorMsgHandlerFunc(LogCallback callback) {
    msUserLogCallback.store(callback);
    return ErrorCode_OK;
}

namespace {

// The limit of LogFloodLimit on one thread: a bucket of lines per kind, refilled at one line a
// second up to the burst, in a table of fixed size (a full table lets the least recently
// logged kind make room).
class FloodLimiter {
public:
    bool active = false;

    // True when a line of `kind` is shown now; `hidden` is then the count of lines of that kind
    // not shown before it.
    bool Admit(const char* kind, uint64_t& hidden) {
        const Clock::time_point now = Clock::now();
        Kind* entry = Find(kind, now);
        const double refill = std::chrono::duration<double>(now - entry->refilled).count() * kLinesPerSecond;
        entry->tokens = std::min(kBurst, entry->tokens + refill);
        entry->refilled = now;
        if (entry->tokens < 1.0) {
            ++entry->hidden;
            return false;
        }
        entry->tokens -= 1.0;
        hidden = entry->hidden;
        entry->hidden = 0;
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr double kBurst = 10.0;
    static constexpr double kLinesPerSecond = 1.0;

    struct Kind {
        const char* kind = nullptr;
        double tokens = kBurst;
        Clock::time_point refilled{};
        uint64_t hidden = 0;
    };

    Kind* Find(const char* kind, Clock::time_point now) {
        Kind* oldest = &mKinds[0];
        for (Kind& entry : mKinds) {
            if (entry.kind == kind) return &entry;
            if (entry.refilled < oldest->refilled) oldest = &entry;
        }
        *oldest = Kind{};
        oldest->kind = kind;
        oldest->refilled = now;
        return oldest;
    }

    Kind mKinds[16];
};

thread_local FloodLimiter tFloodLimiter;

void LogKind(Verbosity level, const char* kind, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

void LogKind(Verbosity level, const char* kind, const char* format, va_list args) {
    // Without a callback nobody reads the line: the listeners' lines cost nothing then.
    const LogCallback callback = msUserLogCallback.load();
    if (!callback) return;
    char buffer[kLogBufferSize];
    if (tFloodLimiter.active && level >= Verbosity_Warning) {
        uint64_t hidden = 0;
        if (!tFloodLimiter.Admit(kind, hidden)) return;
        if (hidden > 0) {
            std::snprintf(buffer, kLogBufferSize - 1, "[Client] %llu more lines like the next one were not shown.",
                          static_cast<unsigned long long>(hidden));
            callback(level, buffer);
        }
    }
    // One byte less than the buffer: at most 2046 characters and the terminator.
    if (std::vsnprintf(buffer, kLogBufferSize - 1, format, args) < 0) buffer[0] = '\0';
    callback(level, buffer);
}

// A line whose kind is not its format.
void LogKindF(Verbosity level, const char* kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

void LogKindF(Verbosity level, const char* kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogKind(level, kind, format, args);
    va_end(args);
}

}  // namespace

void LogMessageV(Verbosity level, const char* format, va_list args) { LogKind(level, format, format, args); }

void LogText(Verbosity level, const char* text) { LogKindF(level, text, "%s", text); }

LogFloodLimit::LogFloodLimit() { tFloodLimiter.active = true; }

LogFloodLimit::~LogFloodLimit() { tFloodLimiter.active = false; }

LogFloodLimit::ApplicationCode::ApplicationCode() : mWasLimited(tFloodLimiter.active) { tFloodLimiter.active = false; }

LogFloodLimit::ApplicationCode::~ApplicationCode() { tFloodLimiter.active = mWasLimited; }

void LogMessage(Verbosity level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogMessageV(level, format, args);
    va_end(args);
}

}  // namespace VortanHelper
