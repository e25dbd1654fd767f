// Writes the frames of a record: as CSV, a file per kind of data with a shared frame column,
// or as JSON lines, one object per frame.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "CommandLine.h"
#include "FrameBatch.h"

class FrameWriter {
public:
    virtual ~FrameWriter() = default;

    virtual void Write(const FrameBatch& batch) = 0;
    // Writes out what is buffered and closes the files.
    virtual void Finish() = 0;
    virtual uint64_t Bytes() const = 0;
    // Where the frames go, for the closing line.
    virtual std::string Destination() const = 0;
};

// For `path`, the rigid-body file in CSV, "-" for standard output in JSON lines; the rigid
// bodies are named by `names`. Creates or empties every file it writes.
std::unique_ptr<FrameWriter> MakeFrameWriter(RecordFormat format, const std::string& path,
                                             std::map<int32_t, std::string> names);
