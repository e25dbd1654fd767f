// vortan record: the frames to files as CSV or JSON lines, or every datagram raw.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Capture.h"
#include "Commands.h"
#include "Connection.h"
#include "FrameCollector.h"
#include "FrameWriter.h"
#include "RawRecorder.h"
#include "RecordFile.h"
#include "RunUntilStopped.h"
#include "StopSignals.h"

namespace {

using std::chrono::steady_clock;

// How far a record got.
struct Progress {
    uint64_t frames = 0;
    uint64_t lost = 0;
    uint64_t dropped = 0;  // not recorded: the writing fell behind
    uint64_t bytes = 0;
};

// Starts with a comma so that it can be appended to a longer line, and is empty when nothing was
// dropped.
std::string DroppedText(const Progress& progress) {
    return progress.dropped ? ", " + std::to_string(progress.dropped) + " not recorded as the writing fell behind" : "";
}

// Until Ctrl-C or --seconds: `drain` writes what arrived and updates `progress`, every tenth
// of a second, and once a second a status line tells the progress, unless --quiet.
void RunRecording(const Options& options, const StopSignals& signals, const std::function<void()>& drain,
                  const Progress& progress) {
    auto nextStatus = steady_clock::now() + std::chrono::seconds(1);
    RunUntilStopped(options, signals, std::chrono::milliseconds(100), [&](bool done) {
        drain();
        const auto now = steady_clock::now();
        // Comes after the drain, so that what arrived is written even on the last call or with
        // --quiet; only the status line is left out.
        if (done || options.quiet || now < nextStatus) return;
        std::fprintf(stderr, "vortan: %llu frames, %llu lost, %llu bytes written%s\n",
                     static_cast<unsigned long long>(progress.frames), static_cast<unsigned long long>(progress.lost),
                     static_cast<unsigned long long>(progress.bytes), DroppedText(progress).c_str());
        do {
            // Moves on in whole seconds until the time lies ahead. If a line was due at 5.0 s and
            // the drain ended at 7.3 s, the next is due at 8.0 s: the rhythm stays, and a slow
            // write is not followed by a burst of lines.
            nextStatus += std::chrono::seconds(1);
        } while (nextStatus <= now);
    });
}

// A tally covers only the time since the previous one, so it is added, not assigned. The bytes are
// left to the caller, which sets them from the writer's running total.
void Add(Progress& progress, const FrameCollector::Tally& tally) {
    progress.frames += tally.frames;
    progress.lost += tally.lost;
    progress.dropped += tally.dropped;
}

// Connects, names the rigid bodies from the descriptions, then lets frames gather in the collector
// while the main thread drains them into the writer.
int RecordFrames(const Options& options) {
    const StopSignals signals;  // before the library's threads
    // Declared before the client and so destroyed after it, even when an exception ends the
    // function early; the client's callback must not outlive the collector it points to.
    FrameCollector collector(FrameCollector::Keeps::EveryFrame);
    VortanClient client;
    Connect(client, options, Receives::Stream);
    // Made after connecting, so a connection that fails with an exception leaves files of an
    // earlier record untouched. It also comes before the collector is attached, so no frames pile
    // up while the descriptions are fetched.
    const auto writer = MakeFrameWriter(options.format.value_or(RecordFormat::Csv), options.operand,
                                        RigidBodyNames(FetchDescriptions(client, options, false).get()));
    collector.Attach(client);

    FrameBatch batch;
    Progress progress;
    const auto drain = [&] {
        collector.TakeFrames(batch);
        writer->Write(batch);
        // A frame that arrives between the two takes is counted now and written by the next drain.
        // The drain after Disconnect brings the two together.
        Add(progress, collector.TakeTally());
        progress.bytes = writer->Bytes();
    };
    RunRecording(options, signals, drain, progress);
    // The order matters: disconnecting ends the deliveries, the last drain then picks up what came
    // since the previous one, and only after that may the files be closed. Draining first could
    // lose the final frames.
    client.Disconnect();
    drain();
    writer->Finish();
    // Checked after Finish, so a record without frames still leaves its files behind, in CSV with
    // their header lines.
    if (progress.frames == 0) throw Failure("no frames from " + ServerName(options));
    std::fprintf(stderr, "vortan: recorded %llu frames (%llu lost%s) to %s\n",
                 static_cast<unsigned long long>(progress.frames), static_cast<unsigned long long>(progress.lost),
                 DroppedText(progress).c_str(), writer->Destination().c_str());
    return kExitSuccess;
}

// Writes datagrams as they came instead of decoded frames. The recorder supplies the bytes and
// most of the counts; the second collector only watches for gaps in the frame numbers.
int RecordRaw(const Options& options) {
    const StopSignals signals;
    RecordFile file(options.operand);
    const auto header = VortanCapture::FileHeader();
    // Written before the first drain, because the drains only append records and the header has to
    // open the file.
    file.Write(header.data(), header.size());
    RawRecorder recorder;
    FrameCollector tally(FrameCollector::Keeps::Counts);  // for the frames lost
    VortanClient client;
    recorder.Attach(client);  // before connecting: the capture begins with the handshake
    tally.Attach(client);
    Connect(client, options, Receives::Stream);
    // The capture holds the descriptions as well, for a replay to serve.
    FetchDescriptions(client, options, false);

    std::vector<uint8_t> records;
    Progress progress;
    // Includes the answers on the command channel, so it can exceed the number of frames. The
    // status line does not show it, which is why it stands outside Progress.
    uint64_t datagrams = 0;
    const auto drain = [&] {
        const RawRecorder::Counts counts = recorder.Take(records);
        file.Write(records.data(), records.size());
        file.Flush();  // a recorder that is killed leaves most of its capture behind
        datagrams += counts.datagrams;
        // Frames and drops come from the recorder, not from the tally, so that they describe what
        // is in the capture; a frame whose datagram found no room is not counted as a frame here.
        progress.frames += counts.frames;
        progress.dropped += counts.dropped;
        progress.lost += tally.TakeTally().lost;
        progress.bytes = file.Bytes();
    };
    RunRecording(options, signals, drain, progress);
    // As in RecordFrames, the last drain must follow the disconnect and precede Finish, or
    // datagrams still in the recorder would be missing from the capture.
    client.Disconnect();
    drain();
    file.Finish();
    // The handshake and the descriptions do not count as frames: a capture holding only these is
    // closed properly, yet the command fails.
    if (progress.frames == 0) throw Failure("no frames from " + ServerName(options));
    std::fprintf(stderr, "vortan: captured %llu datagrams (%llu frames%s) to %s\n",
                 static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(progress.frames),
                 DroppedText(progress).c_str(), file.Name().c_str());
    return kExitSuccess;
}

int Record(const Options& options) {
    // Tests whether a format was given at all, so --raw is refused even with --format csv, the
    // default.
    if (options.raw && options.format) throw UsageError("--format does not go with --raw");
    // A format left out counts as CSV here, as it does in RecordFrames, so a bare "-" is refused
    // too. It is checked before connecting, and "-" gets through with --raw or JSON lines.
    if (!options.raw && options.format.value_or(RecordFormat::Csv) == RecordFormat::Csv && options.operand == "-") {
        throw UsageError("CSV goes to a file per kind of data: give a FILE, or --format jsonl for standard output");
    }
    return options.raw ? RecordRaw(options) : RecordFrames(options);
}

}  // namespace

const CommandEntry kRecordCommand = {
    "record",
    "FILE",
    "write the frames to files as CSV or JSON lines, or raw",
    R"(Connects and writes every frame until Ctrl-C or --seconds, then says on
standard error how many frames it wrote. Once a second, unless --quiet, a status
line on standard error tells the frames so far, the frames lost (gaps in the
frame numbers) and the bytes written. Fails when no frame arrived. Like stream,
it receives the stream as the server announces it.

CSV, the default: a file per kind of data, each a header line and then one row
per element and frame; the column frame, the server's frame number, joins them.
FILE holds the rigid bodies:

  frame,timestamp,id,name,x,y,z,qx,qy,qz,qw,error,tracked

The other kinds go beside it, named after FILE without its .csv (for take.csv:
take.bones.csv and so on):

  *.labeled_markers.csv    frame,id,x,y,z,size,flags,residual
  *.unlabeled_markers.csv  frame,x,y,z
  *.bones.csv              frame,skeleton,id,x,y,z,qx,qy,qz,qw,error,tracked
  *.asset_bodies.csv       frame,asset,id,x,y,z,qx,qy,qz,qw,error,tracked
  *.asset_markers.csv      frame,asset,id,x,y,z,size,flags,residual
  *.force_plates.csv       frame,plate,channel,sample,value
  *.analog.csv             frame,device,channel,sample,value

timestamp is the server's time stamp of the frame in seconds; id and name the
rigid body's (the name quoted, empty when the server describes no such body;
bones and asset members carry the id the server sends); x y z a position;
qx qy qz qw an orientation; error the tracking error the server reports; tracked
1 when the server marked the pose valid, else 0; size, flags and residual a
marker's as the server sends them; the analog files hold one row per value,
sample counting the values of a channel within the frame. Every number is
written in the shortest form that reads back as the same value.

JSON lines (--format jsonl; FILE may be "-", standard output): one object per
frame, with the same values; non-finite numbers are null:

  {"frame":N,"timestamp":T,"rigid_bodies":[{"id":1,"name":"Drone","x":X,
   "y":Y,"z":Z,"qx":QX,"qy":QY,"qz":QZ,"qw":QW,"error":E,"tracked":true}],
   "labeled_markers":[{"id":I,"x":X,"y":Y,"z":Z,"size":S,"flags":F,
   "residual":R}],"unlabeled_markers":[[X,Y,Z]],
   "skeletons":[{"id":I,"bones":[BODY]}],
   "assets":[{"id":I,"bodies":[BODY],"markers":[MARKER]}],
   "force_plates":[{"id":I,"channels":[[V,V]]}],"devices":[{"id":I,
   "channels":[[V,V]]}]}

--raw: every datagram that the client accepted from the server, as it arrived,
with its arrival time and channel; vortan-sim --replay FILE plays such a capture
back. The file, every integer little-endian: a 12-byte header, the magic
"VORTCAP" and a zero byte, then the format version 1 as a uint32; then one
record per datagram: a uint64 arrival time in nanoseconds of a steady clock
since the capture began, a uint8 channel (0 the command channel: the server's
answers; 1 the data channel: its frame stream), a uint16 size and the datagram
itself, packet header included. A capture cut short keeps every whole record.
)",
    true,
    {{"--seconds"}, {"--format"}, {"--raw"}, {"--quiet"}},
    Record,
};
