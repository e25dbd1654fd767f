// The synthetic scene of the simulated server: three rigid bodies flying smooth closed paths
// (each facing the way it moves), a walking skeleton, labeled markers on the bodies, two
// force plates and an analog device. Frame n shows the scene n / rate seconds after the
// start. Y is up; lengths are in metres, angles in radians.
#pragma once

#include <cstdint>
#include <vector>

#include "ProtocolWriter.h"

namespace VortanServer {

class SimScene {
public:
    // Analog values per channel in each frame: the analog channels sample at this many times
    // the frame rate.
    static constexpr int kAnalogSamplesPerFrame = 4;
    // The timecode runs at 30 frames per second from 01:00:00:00 (a timecode of 0 would be
    // taken for a missing one); its subframe counts the frames streamed within one timecode
    // frame.
    static constexpr double kTimecodeRate = 30;

    // `framesPerSecond` and `clockFrequency`, the tick rate of the server clock that stamps
    // the frames, must be positive.
    SimScene(double framesPerSecond, uint64_t clockFrequency);

    // What the scene streams, as a server of `version` describes it: only the kinds of data
    // that frames of that version carry (skeletons from 2.1, force plates from 2.9, devices
    // from 3.0).
    std::vector<VortanProtocol::Description> Descriptions(VortanProtocol::Version version) const;

    // Makes `frame` the scene's frame `number`, sent when the server clock reads
    // `transmitTicks`; the camera stamps lie a fixed latency before that. A frame filled once
    // keeps its arrays: later calls only overwrite values and allocate nothing.
    void Fill(uint64_t number, uint64_t transmitTicks, VortanProtocol::Frame& frame) const;

private:
    double mFramesPerSecond;
    uint64_t mClockFrequency;
};

}  // namespace VortanServer
