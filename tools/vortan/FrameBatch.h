// Frames flattened into arrays of their parts, every kind of data a frame carries, in
// arrival order: what the frame callback hands the main thread. Appending copies into room
// reserved beforehand and allocates nothing.
#pragma once

#include <Vortan.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Elements first to first + count - 1 of one of the batch's arrays.
struct Run {
    uint32_t first = 0;
    uint32_t count = 0;
};

struct BatchFrame {
    int32_t number = 0;
    double timestamp = 0;
    Run rigidBodies;       // in bodies
    Run labeledMarkers;    // in markers
    Run unlabeledMarkers;  // in positions
    Run skeletons;         // in groups
    Run assets;            // in groups
    Run forcePlates;       // in analogs
    Run devices;           // in analogs
};

// A skeleton with its bones, or an asset with its bodies and markers.
struct BatchGroup {
    int32_t id = 0;
    Run bodies;   // in bodies
    Run markers;  // in markers
};

// A force plate or a device: its channels, each a run of values.
struct BatchAnalog {
    int32_t id = 0;
    Run channels;  // in channels
};

struct BatchPosition {
    float x = 0, y = 0, z = 0;
};

struct FrameBatch {
    // How many elements of each array a batch has room for.
    struct Room {
        // A tenth of a second of a busy stream: 1000 frames a second with a few dozen
        // bodies, bones and markers and a few analog channels each. A batch that overflows
        // makes the next ones twice as large.
        size_t frames = 4096;
        size_t bodies = 1 << 15;
        size_t markers = 1 << 15;
        size_t positions = 1 << 15;
        size_t groups = 1 << 12;
        size_t analogs = 1 << 12;
        size_t channels = 1 << 14;
        size_t values = 1 << 16;

        Room Doubled() const;
    };

    std::vector<BatchFrame> frames;
    std::vector<sRigidBodyData> bodies;  // rigid bodies, bones and asset bodies
    std::vector<sMarker> markers;        // labeled markers and asset markers
    std::vector<BatchPosition> positions;
    std::vector<BatchGroup> groups;
    std::vector<BatchAnalog> analogs;
    std::vector<Run> channels;  // in values
    std::vector<float> values;

    // Empties the batch and makes room for at least `room`.
    void Reset(const Room& room);

    // Copies `frame` in; false, with nothing copied, when it does not fit the room.
    bool Append(const sFrameOfMocapData& frame);

    // The elements of `run` in `array`.
    template <typename T>
    static const T* In(const std::vector<T>& array, Run run) {
        return array.data() + run.first;
    }
};
