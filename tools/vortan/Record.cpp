// vortan record: the frames to a file as CSV or JSON lines, or every datagram raw.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Capture.h"
#include "Commands.h"
#include "Connection.h"
#include "FrameCollector.h"
#include "Output.h"
#include "RunUntilStopped.h"
#include "StopSignals.h"

namespace {

using std::chrono::steady_clock;

// A number as JSON has it: non-finite values, which JSON cannot write, become null.
std::string JsonNumber(double value) { return std::isfinite(value) ? Format("%.9g", value) : "null"; }

std::string JsonString(const std::string& text) {
    std::string json = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            json += Format("\\u%04x", static_cast<unsigned char>(c));
        } else {
            json += c;
        }
    }
    return json + "\"";
}

std::string CsvString(const std::string& text) {
    std::string csv = "\"";
    for (const char c : text) csv += c == '"' ? std::string("\"\"") : std::string(1, c);
    return csv + "\"";
}

class FrameWriter {
public:
    FrameWriter(std::ostream& out, RecordFormat format, std::map<int32_t, std::string> names)
        : mOut(out), mFormat(format), mNames(std::move(names)) {
        if (mFormat == RecordFormat::Csv) mOut << "frame,timestamp,id,name,x,y,z,qx,qy,qz,qw,error,tracked\n";
    }

    void Write(const FrameCollector::Frames& frames) {
        for (const FrameCollector::Frame& frame : frames.frames) {
            const sRigidBodyData* bodies = frames.bodies.data() + frame.firstBody;
            if (mFormat == RecordFormat::Csv) {
                WriteCsv(frame, bodies);
            } else {
                WriteJson(frame, bodies);
            }
        }
    }

private:
    std::string Name(int32_t id) const {
        const auto name = mNames.find(id);
        return name == mNames.end() ? "" : name->second;
    }

    void WriteCsv(const FrameCollector::Frame& frame, const sRigidBodyData* bodies) {
        for (int32_t b = 0; b < frame.bodies; ++b) {
            const sRigidBodyData& body = bodies[b];
            mOut << Format("%d,%.6f,%d,", frame.number, frame.timestamp, body.ID) << CsvString(Name(body.ID))
                 << Format(",%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%d\n", body.x, body.y, body.z, body.qx, body.qy,
                           body.qz, body.qw, body.TrackingError, body.TrackingFlags & 1);
        }
    }

    void WriteJson(const FrameCollector::Frame& frame, const sRigidBodyData* bodies) {
        mOut << "{\"frame\":" << frame.number << ",\"timestamp\":" << JsonNumber(frame.timestamp)
             << ",\"rigid_bodies\":[";
        for (int32_t b = 0; b < frame.bodies; ++b) {
            const sRigidBodyData& body = bodies[b];
            mOut << (b ? ",{" : "{") << "\"id\":" << body.ID << ",\"name\":" << JsonString(Name(body.ID))
                 << ",\"x\":" << JsonNumber(body.x) << ",\"y\":" << JsonNumber(body.y)
                 << ",\"z\":" << JsonNumber(body.z) << ",\"qx\":" << JsonNumber(body.qx)
                 << ",\"qy\":" << JsonNumber(body.qy) << ",\"qz\":" << JsonNumber(body.qz)
                 << ",\"qw\":" << JsonNumber(body.qw) << ",\"error\":" << JsonNumber(body.TrackingError)
                 << ",\"tracked\":" << ((body.TrackingFlags & 1) ? "true" : "false") << "}";
        }
        mOut << "]}\n";
    }

    std::ostream& mOut;
    const RecordFormat mFormat;
    const std::map<int32_t, std::string> mNames;
};

// The file given, or standard output for "-".
class Output {
public:
    explicit Output(const std::string& path) : mPath(path) {
        if (path == "-") return;
        mFile.open(path, std::ios::binary | std::ios::trunc);
        if (!mFile) throw Failure("cannot write " + path + ": " + std::strerror(errno));
    }

    std::ostream& Stream() { return mPath == "-" ? std::cout : mFile; }
    const std::string& Name() const { return mPath == "-" ? kStandardOutput : mPath; }

    // Writes out what is buffered; a failure to write, now or before, is thrown.
    void Finish() {
        Stream().flush();
        if (!Stream()) throw Failure("cannot write " + Name());
    }

private:
    static inline const std::string kStandardOutput = "standard output";
    std::string mPath;
    std::ofstream mFile;
};

int RecordFrames(const Options& options, Output& output) {
    const StopSignals signals;
    FrameCollector collector(true);
    VortanClient client;
    Connect(client, options, true);
    FrameWriter writer(output.Stream(), options.format.value_or(RecordFormat::Csv),
                       RigidBodyNames(FetchDescriptions(client, options, false).get()));
    collector.Attach(client);

    FrameCollector::Frames queued;
    uint64_t frames = 0, lost = 0;
    const auto drain = [&] {
        collector.TakeFrames(queued);
        writer.Write(queued);
        const FrameCollector::Tally tally = collector.TakeTally();
        frames += tally.frames;
        lost += tally.lost;
    };
    RunUntilStopped(options, signals, std::chrono::milliseconds(100), [&](bool) { drain(); });
    client.Disconnect();
    drain();
    output.Finish();
    if (frames == 0) throw Failure("no frames from " + ServerName(options));
    std::fprintf(stderr, "vortan: recorded %llu frames (%llu lost) to %s\n", static_cast<unsigned long long>(frames),
                 static_cast<unsigned long long>(lost), output.Name().c_str());
    return kExitSuccess;
}

// Writes every datagram that the client accepts to a raw capture, on the listener threads,
// one whole record at a time.
class RawRecorder {
public:
    struct Counts {
        uint64_t datagrams = 0;
        uint64_t frames = 0;  // streamed frames among them
    };

    explicit RawRecorder(std::ostream& out) : mOut(out), mWriter(out), mStart(SteadyNanoseconds()) {}

    // Captures the client's datagrams until the client disconnects, which must come before
    // this recorder goes.
    void Attach(VortanClient& client) { client.SetRawPacketCallback(&RawRecorder::Receive, this); }

    // Writes out what is buffered, so that a recorder that is killed leaves most of its
    // capture behind.
    void Flush() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOut.flush();
    }

    Counts Written() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCounts;
    }

private:
    static uint64_t SteadyNanoseconds() {
        return uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count());
    }

    static void Receive(const sPacket* packet, PacketChannel channel, uint64_t arrivalNanoseconds, void* context) {
        auto& self = *static_cast<RawRecorder*>(context);
        const bool data = channel == PacketChannel_Data;
        std::lock_guard<std::mutex> lock(self.mMutex);
        if (!self.mWriter.Write(arrivalNanoseconds > self.mStart ? arrivalNanoseconds - self.mStart : 0,
                                data ? VortanCapture::Channel::Data : VortanCapture::Channel::Command,
                                reinterpret_cast<const uint8_t*>(packet),
                                VORTAN_PACKET_HEADER_SIZE + size_t(packet->nDataBytes))) {
            return;
        }
        ++self.mCounts.datagrams;
        if (data && packet->iMessage == VOR_FRAMEOFDATA) ++self.mCounts.frames;
    }

    std::mutex mMutex;  // guards the stream, the writer and the counts
    std::ostream& mOut;
    VortanCapture::Writer mWriter;
    const uint64_t mStart;
    Counts mCounts;
};

int RecordRaw(const Options& options, Output& output) {
    const StopSignals signals;
    RawRecorder recorder(output.Stream());
    VortanClient client;
    recorder.Attach(client);  // before connecting: the capture begins with the handshake
    Connect(client, options, true);
    // The capture holds the descriptions as well, for a replay to serve.
    FetchDescriptions(client, options, false);
    RunUntilStopped(options, signals, std::chrono::seconds(1), [&](bool) { recorder.Flush(); });
    client.Disconnect();
    output.Finish();
    const RawRecorder::Counts written = recorder.Written();
    if (written.frames == 0) throw Failure("no frames from " + ServerName(options));
    std::fprintf(stderr, "vortan: captured %llu datagrams (%llu frames) to %s\n",
                 static_cast<unsigned long long>(written.datagrams), static_cast<unsigned long long>(written.frames),
                 output.Name().c_str());
    return kExitSuccess;
}

int Record(const Options& options) {
    if (options.raw && options.format) throw UsageError("--format does not go with --raw");
    Output output(options.operand);
    return options.raw ? RecordRaw(options, output) : RecordFrames(options, output);
}

}  // namespace

const CommandEntry kRecordCommand = {
    "record",
    "FILE",
    "write the frames to FILE as CSV or JSON lines, or raw",
    R"(Connects and writes every frame to FILE ("-": standard output) until Ctrl-C or
--seconds, then says on standard error how many frames it wrote. Fails when no frame
arrived.

CSV, the default: a header line, then one row per rigid body and frame:

  frame,timestamp,id,name,x,y,z,qx,qy,qz,qw,error,tracked

frame is the server's frame number; timestamp the server's time stamp of the frame in
seconds; id and name the rigid body's (the name quoted, empty when the server describes
no such body); x y z its position; qx qy qz qw its orientation; error the tracking error
the server reports; tracked 1 when the server marked the pose valid, else 0.

JSON lines (--format jsonl): one object per frame, with the same values:

  {"frame":N,"timestamp":T,"rigid_bodies":[{"id":1,"name":"Drone","x":X,"y":Y,"z":Z,
   "qx":QX,"qy":QY,"qz":QZ,"qw":QW,"error":E,"tracked":true}]}

--raw: every datagram that the client accepted from the server, as it arrived, with its
arrival time and channel; vortan-sim --replay FILE plays such a capture back. The file,
every integer little-endian: a 12-byte header, the magic "VORTCAP" and a zero byte, then
the format version 1 as a uint32; then one record per datagram: a uint64 arrival time in
nanoseconds of a steady clock since the capture began, a uint8 channel (0 the command
channel: the server's answers; 1 the data channel: its frame stream), a uint16 size and
the datagram itself, packet header included. A capture cut short keeps every whole record.
)",
    true,
    {"--seconds", "--format", "--raw"},
    Record,
};
