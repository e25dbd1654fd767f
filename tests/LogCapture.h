// Collects the library's log lines for the lifetime of the fixture. One capture at a time
// per process (the log callback is process-wide).
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VortanHelper.h"

class LogCapture {
public:
    struct Line {
        Verbosity level;
        std::string text;
    };

    LogCapture() {
        Active().store(this);
        VortanHelper::SetErrorMsgHandlerFunc(&LogCapture::Receive);
    }
    ~LogCapture() {
        VortanHelper::SetErrorMsgHandlerFunc(nullptr);
        Active().store(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> Lines() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }
    // True when some line equals `text` exactly (at `level`, when one is given).
    bool Has(const std::string& text, int level = 0) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::any_of(mLines.begin(), mLines.end(),
                           [&](const Line& l) { return l.text == text && (level == 0 || l.level == level); });
    }
    // Number of lines that contain `fragment`.
    size_t Count(const std::string& fragment) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::count_if(mLines.begin(), mLines.end(),
                             [&](const Line& l) { return l.text.find(fragment) != std::string::npos; });
    }

private:
    static std::atomic<LogCapture*>& Active() {
        static std::atomic<LogCapture*> active{nullptr};
        return active;
    }
    static void Receive(Verbosity level, const char* message) {
        LogCapture* self = Active().load();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mLines.push_back({level, message});
    }

    mutable std::mutex mMutex;
    std::vector<Line> mLines;
};
