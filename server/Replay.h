// Replaying a raw capture: what it holds for a server to serve, and its frames sent again at
// their recorded pace, with their server stamps moved onto the replaying server's clock. That
// clock runs on across passes and speeds, so a client's latency reads as it was recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProtocolWriter.h"
#include "VortanDataModel.h"

namespace VortanServer {

// The protocol versions a simulated server speaks: 1.0 to 4.1.
bool IsServedProtocol(VortanProtocol::Version version);

// Moves the three server stamps of the frame payload by one amount, so that its transmit
// stamp (or, when it sends none, its latest one) reads `now`; a stamp of 0 stays 0. False,
// with nothing changed, for a payload that is not one whole frame of `version` or carries no
// stamps (before 3.0). `scratch` is decoded into.
bool RestampFrame(uint8_t* payload, size_t size, VortanProtocol::Version version, uint64_t now,
                  sFrameOfMocapData& scratch);

class CaptureReplay {
public:
    // Reads the capture at `path` once through. Throws std::runtime_error, one line, for a
    // capture that cannot be replayed: no server information of a served protocol, no frames,
    // frames that span more than 100 days, or, in a `loop`, frames that span no time or
    // would stream at over 10 000 a second at `speed`.
    CaptureReplay(const std::string& path, double speed, bool loop);
    ~CaptureReplay();

    // The payloads of the first server information and the first description list.
    const std::vector<uint8_t>& ServerInfo() const { return mServerInfo; }
    const std::optional<std::vector<uint8_t>>& Descriptions() const { return mDescriptions; }
    VortanProtocol::Version Protocol() const { return mProtocol; }
    // 0 when the capture's server did not tell.
    uint64_t ClockFrequency() const { return mClockFrequency; }
    uint64_t Frames() const { return mFrames; }
    // Frames per second as replayed; 0 for a single frame.
    double FramesPerSecond() const;
    // Why the replay ends before the end of the file (a record cut short or damaged); empty
    // when it does not.
    const std::string& Warning() const { return mWarning; }

    // Sends each frame with `send` at its recorded time after the start, divided by the
    // speed, restamped on the clock that `ticks` reads; once, or over and over in a loop.
    // `wait` waits until a time and is true when the replay is to stop. The frames sent.
    uint64_t Play(const std::function<bool(std::chrono::steady_clock::time_point)>& wait,
                  const std::function<uint64_t()>& ticks, const std::function<bool(const std::vector<uint8_t>&)>& send);

private:
    struct FrameDeleter {
        void operator()(sFrameOfMocapData* frame) const;
    };

    std::string mPath;
    std::ifstream mFile;
    double mSpeed;
    bool mLoop;
    std::vector<uint8_t> mServerInfo;
    std::optional<std::vector<uint8_t>> mDescriptions;
    VortanProtocol::Version mProtocol;
    uint64_t mClockFrequency = 0;
    uint64_t mFrames = 0;
    uint64_t mFirstFrameNanoseconds = 0;
    uint64_t mSpanNanoseconds = 0;  // from the first frame to the latest
    std::string mWarning;
    std::unique_ptr<sFrameOfMocapData, FrameDeleter> mScratch;
};

}  // namespace VortanServer
