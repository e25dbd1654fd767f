#include "LogRoute.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>

#include "PythonDispatcher.h"
#include "VortanHelper.h"

namespace py = pybind11;

namespace VortanPython {

namespace {

// The library formats a line into at most 2047 characters and a terminator.
constexpr size_t kLineBytes = 2048;
constexpr size_t kQueuedLines = 256;

thread_local LibraryMessages* tMessages = nullptr;

struct LogRecord {
    int32_t level;
    char text[kLineBytes];
};

std::string WithoutNewline(const char* text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// The route's state lives until the process ends, since the library may log from any of its
// threads at any time; once shut down it drops every line.
class Route {
public:
    static Route& Instance() {
        static Route* route = new Route;
        return *route;
    }

    void SetHandler(py::object handler) {
        mHandler = std::move(handler);
        std::lock_guard<std::mutex> lock(mStartMutex);
        if (mDispatcher || mShutDown) return;
        mDispatcher = std::make_unique<PythonDispatcher>("vortan-log", kQueuedLines, sizeof(LogRecord),
                                                         [this](std::vector<uint8_t>& record) { Deliver(record); });
        VortanHelper::SetErrorMsgHandlerFunc(&Route::OnLibraryLog);
    }

    // The dispatcher's queue stays: a library thread may still be inside OnLibraryLog.
    void Shutdown() {
        VortanHelper::SetErrorMsgHandlerFunc(nullptr);
        PythonDispatcher* dispatcher = nullptr;
        {
            std::lock_guard<std::mutex> lock(mStartMutex);
            mShutDown = true;
            dispatcher = mDispatcher.get();
        }
        if (dispatcher) {
            py::gil_scoped_release release;
            dispatcher->Stop();
        }
        mHandler = py::object();
    }

private:
    // Any thread, with or without the GIL: queues the line and never waits for Python.
    static void OnLibraryLog(Verbosity level, const char* message) {
        if (!message) return;
        LibraryMessages::Note(level, message);
        Route& route = Instance();
        // The dispatcher exists before this function is installed and is never destroyed.
        route.mDispatcher->Queue().Push([level, message](uint8_t* bytes, size_t capacity) -> size_t {
            const size_t length = strnlen(message, kLineBytes - 1);
            const size_t size = offsetof(LogRecord, text) + length + 1;
            if (size > capacity) return 0;
            const int32_t value = level;
            std::memcpy(bytes, &value, sizeof(value));
            std::memcpy(bytes + offsetof(LogRecord, text), message, length);
            bytes[size - 1] = '\0';
            return size;
        });
    }

    void Deliver(std::vector<uint8_t>& bytes) {
        LogRecord record;
        std::memcpy(&record, bytes.data(), bytes.size());
        if (mHandler) mHandler(record.level, WithoutNewline(record.text));
    }

    std::mutex mStartMutex;  // guards mDispatcher and mShutDown
    std::unique_ptr<PythonDispatcher> mDispatcher;
    bool mShutDown = false;
    py::object mHandler;  // read and written with the GIL held
};

}  // namespace

LibraryMessages::LibraryMessages() : mOuter(tMessages) { tMessages = this; }

LibraryMessages::~LibraryMessages() { tMessages = mOuter; }

void LibraryMessages::Note(Verbosity level, const char* message) {
    if (tMessages && level >= Verbosity_Warning) tMessages->mLines.push_back(WithoutNewline(message));
}

std::string LibraryMessages::Text() const {
    std::string text;
    for (const std::string& line : mLines) text += (text.empty() ? "" : " ") + line;
    return text;
}

void LogRoute::SetHandler(py::object handler) { Route::Instance().SetHandler(std::move(handler)); }

void LogRoute::Shutdown() { Route::Instance().Shutdown(); }

}  // namespace VortanPython
