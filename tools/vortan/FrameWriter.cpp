/*
 * Turns batches of frames into text, either CSV rows spread over eight files or one JSON object
 * per line, and hands that text to RecordFile. MakeFrameWriter picks the writer; Write then takes
 * each batch, and Finish comes once after the last. Both writers walk the same structure: a frame
 * holds runs, each a first index and a count into arrays the whole batch shares, and groups and
 * analogs hold further runs of their own. Both build their text in a member buffer used again for
 * every row or line, so one writer must not be used by two threads at once.
 */
#include "FrameWriter.h"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "Output.h"
#include "RecordFile.h"

namespace {

// The text is quoted whether it needs it or not, and quotes inside are doubled, so a comma, quote
// or line break in a name stays within one cell: a"b becomes "a""b". An empty name becomes a pair
// of quotes.
std::string CsvString(const std::string& text) {
    std::string csv = "\"";
    for (const char c : text) csv += c == '"' ? std::string("\"\"") : std::string(1, c);
    return csv + "\"";
}

std::string JsonString(const std::string& text) {
    std::string json = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The cast in the test keeps bytes from 0x80 up out of here: as a signed char they
            // would be negative, count as below 0x20 and be escaped one by one.
            json += Format("\\u%04x", static_cast<unsigned char>(c));
        } else {
            json += c;
        }
    }
    return json + "\"";
}

// Non-finite values, which JSON cannot write, become null.
template <typename Number>
std::string JsonNumber(Number value) {
    // Number stays float for a float, which selects the float overload of Shortest: 0.1f gives
    // 0.1, while the same value widened to double would give 0.10000000149011612.
    return std::isfinite(value) ? Shortest(value) : "null";
}

class Names {
public:
    explicit Names(std::map<int32_t, std::string> names) : mNames(std::move(names)) {}

    // Empty for a body the server does not describe.
    const std::string& Of(int32_t id) const {
        // Static because Of returns a reference, which must stay valid after the call. The other
        // result refers into the map, which does not change while this object lives.
        static const std::string kNone;
        const auto name = mNames.find(id);
        return name == mNames.end() ? kNone : name->second;
    }

private:
    const std::map<int32_t, std::string> mNames;
};

// The kinds of data, each in a CSV file of its own.
enum Kind {
    // These values index both kCsvKinds and the mFiles of CsvWriter, so their order must be that
    // of the table rows. A new kind goes before kKinds, which serves as the count, and needs its
    // row at the same position.
    kRigidBodies,
    kLabeledMarkers,
    kUnlabeledMarkers,
    kBones,
    kAssetBodies,
    kAssetMarkers,
    kForcePlates,
    kAnalog,
    kKinds
};

// Each header must name its columns in the order in which CsvWriter streams the cells. Nothing
// checks the two against each other, so a change to one needs the same change to the other.
const struct {
    const char* file;  // beside the rigid-body file; null for that file itself
    const char* header;
} kCsvKinds[kKinds] = {
    {nullptr, "frame,timestamp,id,name,x,y,z,qx,qy,qz,qw,error,tracked"},
    {"labeled_markers", "frame,id,x,y,z,size,flags,residual"},
    {"unlabeled_markers", "frame,x,y,z"},
    {"bones", "frame,skeleton,id,x,y,z,qx,qy,qz,qw,error,tracked"},
    {"asset_bodies", "frame,asset,id,x,y,z,qx,qy,qz,qw,error,tracked"},
    {"asset_markers", "frame,asset,id,x,y,z,size,flags,residual"},
    {"force_plates", "frame,plate,channel,sample,value"},
    {"analog", "frame,device,channel,sample,value"},
};

// What the other files' names start with: "take" for the rigid-body file "take.csv".
std::string CsvStem(const std::string& path) {
    // The comparison is case-sensitive and wants something before the ending: "take.CSV" and
    // ".csv" are both kept whole, giving "take.CSV.bones.csv" and ".csv.bones.csv".
    const bool csv = path.size() > 4 && path.compare(path.size() - 4, 4, ".csv") == 0;
    return csv ? path.substr(0, path.size() - 4) : path;
}

// The file of `kind` for the rigid-body file `path`: "take.csv" gives "take.bones.csv".
std::string CsvPath(const std::string& path, Kind kind) {
    return kCsvKinds[kind].file ? CsvStem(path) + "." + kCsvKinds[kind].file + ".csv" : path;
}

// Cells of one CSV row, joined by commas.
class Row {
public:
    Row& operator<<(const std::string& cell) {
        // The comma depends on text being there already, so an empty first cell would lose its
        // separator. The rows here all start with the frame number, which is never empty.
        if (!mText.empty()) mText += ',';
        mText += cell;
        return *this;
    }
    // A narrower integer would convert equally well to int64_t, float and double, and the call
    // would be ambiguous; hence the int64_t casts where ids, flags and indexes are streamed.
    Row& operator<<(int64_t cell) { return *this << std::to_string(cell); }
    Row& operator<<(float cell) { return *this << Shortest(cell); }
    Row& operator<<(double cell) { return *this << Shortest(cell); }

    void WriteTo(RecordFile& file) {
        mText += '\n';
        file.Write(mText);
        // Ends the row: the next cell streamed finds an empty text and so starts without a comma.
        mText.clear();
    }

private:
    std::string mText;
};

// Adds the nine cells from x to tracked, with which the headers for rigid bodies, bones and asset
// bodies all end; the caller streams the cells before them. Only the lowest bit of TrackingFlags
// counts: flags of 3 give 1, flags of 2 give 0.
void Pose(Row& row, const sRigidBodyData& body) {
    row << body.x << body.y << body.z << body.qx << body.qy << body.qz << body.qw << body.TrackingError
        << int64_t(body.TrackingFlags & 1);
}

// Adds the seven cells from id to residual, shared by labeled markers and asset markers. The
// caller has already streamed the frame number and, for an asset, its id.
void MarkerCells(Row& row, const sMarker& marker) {
    row << int64_t(marker.ID) << marker.x << marker.y << marker.z << marker.size << int64_t(marker.MarkerFlags)
        << marker.Residual;
}

// Flattens each frame into rows, one per element. All kinds share the one mRow, so a row must be
// finished with WriteTo before the next is begun, or the cells of two rows would run together.
class CsvWriter : public FrameWriter {
public:
    CsvWriter(const std::string& path, Names names) : mPath(path), mNames(std::move(names)) {
        // Pushing in the order of Kind is what makes mFiles[kind] the right file. Every file gets
        // its header here, so a kind that never occurs leaves a file with just the header line.
        for (int kind = 0; kind < kKinds; ++kind) {
            mFiles.push_back(std::make_unique<RecordFile>(CsvPath(path, Kind(kind))));
            mFiles.back()->Write(std::string(kCsvKinds[kind].header) + "\n");
        }
    }

    void Write(const FrameBatch& batch) override {
        for (const BatchFrame& frame : batch.frames) {
            const int64_t number = frame.number;
            // The pointer is indexed from 0 within the run, unlike the groups, analogs and
            // channels further down, which are reached through the run's first index.
            const sRigidBodyData* bodies = FrameBatch::In(batch.bodies, frame.rigidBodies);
            for (uint32_t b = 0; b < frame.rigidBodies.count; ++b) {
                // Only this file carries the timestamp and the name; rows of the other files find
                // them through the frame number.
                mRow << number << frame.timestamp << int64_t(bodies[b].ID) << CsvString(mNames.Of(bodies[b].ID));
                Pose(mRow, bodies[b]);
                mRow.WriteTo(*mFiles[kRigidBodies]);
            }
            const sMarker* markers = FrameBatch::In(batch.markers, frame.labeledMarkers);
            for (uint32_t m = 0; m < frame.labeledMarkers.count; ++m) {
                // Streaming the number returns the row itself, so MarkerCells carries on in the
                // same row.
                MarkerCells(mRow << number, markers[m]);
                mRow.WriteTo(*mFiles[kLabeledMarkers]);
            }
            const BatchPosition* positions = FrameBatch::In(batch.positions, frame.unlabeledMarkers);
            for (uint32_t m = 0; m < frame.unlabeledMarkers.count; ++m) {
                mRow << number << positions[m].x << positions[m].y << positions[m].z;
                mRow.WriteTo(*mFiles[kUnlabeledMarkers]);
            }
            // A skeleton's group is written for its bones only; without a marker kind WriteGroups
            // passes over its markers.
            WriteGroups(batch, number, frame.skeletons, kBones, std::nullopt);
            WriteGroups(batch, number, frame.assets, kAssetBodies, kAssetMarkers);
            WriteAnalogs(batch, number, frame.forcePlates, kForcePlates);
            WriteAnalogs(batch, number, frame.devices, kAnalog);
        }
    }

    void Finish() override {
        for (const auto& file : mFiles) file->Finish();
    }

    uint64_t Bytes() const override {
        uint64_t bytes = 0;
        for (const auto& file : mFiles) bytes += file->Bytes();
        return bytes;
    }

    // For "take.csv" this reads "take.csv and take.*.csv".
    std::string Destination() const override { return mPath + " and " + CsvStem(mPath) + ".*.csv"; }

private:
    // Skeletons with their bones, or assets with their bodies and markers.
    void WriteGroups(const FrameBatch& batch, int64_t number, Run run, Kind bodyKind, std::optional<Kind> markerKind) {
        for (uint32_t g = 0; g < run.count; ++g) {
            const BatchGroup& group = batch.groups[run.first + g];
            const sRigidBodyData* bodies = FrameBatch::In(batch.bodies, group.bodies);
            for (uint32_t b = 0; b < group.bodies.count; ++b) {
                mRow << number << int64_t(group.id) << int64_t(bodies[b].ID);
                Pose(mRow, bodies[b]);
                mRow.WriteTo(*mFiles[bodyKind]);
            }
            const sMarker* markers = FrameBatch::In(batch.markers, group.markers);
            // Testing markerKind in the loop condition keeps the loop from starting when there is
            // none, which also guards the dereference in its body.
            for (uint32_t m = 0; markerKind && m < group.markers.count; ++m) {
                MarkerCells(mRow << number << int64_t(group.id), markers[m]);
                mRow.WriteTo(*mFiles[*markerKind]);
            }
        }
    }

    // Follows three levels of runs: an analog's channels are a run of entries in batch.channels,
    // and each entry is itself a run in batch.values. With channels {first 4, count 2} and
    // batch.channels[5] = {first 30, count 3}, values 30 to 32 become rows of channel 1 with
    // samples 0, 1 and 2. Channel and sample are thus positions within their runs, not indexes
    // into the batch.
    void WriteAnalogs(const FrameBatch& batch, int64_t number, Run run, Kind kind) {
        for (uint32_t a = 0; a < run.count; ++a) {
            const BatchAnalog& analog = batch.analogs[run.first + a];
            for (uint32_t c = 0; c < analog.channels.count; ++c) {
                const Run values = batch.channels[analog.channels.first + c];
                for (uint32_t v = 0; v < values.count; ++v) {
                    mRow << number << int64_t(analog.id) << int64_t(c) << int64_t(v) << batch.values[values.first + v];
                    mRow.WriteTo(*mFiles[kind]);
                }
            }
        }
    }

    const std::string mPath;
    const Names mNames;
    std::vector<std::unique_ptr<RecordFile>> mFiles;  // by Kind
    Row mRow;
};

// Builds a frame's object whole in mLine before writing it, so each Write to the file is one
// complete line. Every line has the same nine keys; a kind without data gives an empty array
// rather than a missing key.
class JsonLinesWriter : public FrameWriter {
public:
    JsonLinesWriter(const std::string& path, Names names) : mFile(path), mNames(std::move(names)) {}

    void Write(const FrameBatch& batch) override {
        for (const BatchFrame& frame : batch.frames) {
            // Assigning drops the previous frame's text. From here on each literal closes the
            // array that the one before it opened, so the helpers called in between add elements
            // only, and moving one of these statements would unbalance the brackets.
            mLine = "{\"frame\":" + std::to_string(frame.number) + ",\"timestamp\":" + JsonNumber(frame.timestamp);
            mLine += ",\"rigid_bodies\":[";
            const sRigidBodyData* bodies = FrameBatch::In(batch.bodies, frame.rigidBodies);
            for (uint32_t b = 0; b < frame.rigidBodies.count; ++b) {
                Body(b > 0, bodies[b], &mNames.Of(bodies[b].ID));
            }
            mLine += "],\"labeled_markers\":[";
            Markers(batch, frame.labeledMarkers);
            mLine += "],\"unlabeled_markers\":[";
            const BatchPosition* positions = FrameBatch::In(batch.positions, frame.unlabeledMarkers);
            for (uint32_t m = 0; m < frame.unlabeledMarkers.count; ++m) {
                mLine += std::string(m > 0 ? "," : "") + "[" + JsonNumber(positions[m].x) + "," +
                         JsonNumber(positions[m].y) + "," + JsonNumber(positions[m].z) + "]";
            }
            mLine += "],\"skeletons\":[";
            Groups(batch, frame.skeletons, "bones", false);
            mLine += "],\"assets\":[";
            Groups(batch, frame.assets, "bodies", true);
            mLine += "],\"force_plates\":[";
            Analogs(batch, frame.forcePlates);
            mLine += "],\"devices\":[";
            Analogs(batch, frame.devices);
            mLine += "]}\n";
            mFile.Write(mLine);
        }
    }

    void Finish() override { mFile.Finish(); }
    uint64_t Bytes() const override { return mFile.Bytes(); }
    std::string Destination() const override { return mFile.Name(); }

private:
    // Rigid bodies pass a name, which is written even when empty; bones and asset bodies pass null
    // and get no name key. `comma` is set for every element but the first of its array.
    void Body(bool comma, const sRigidBodyData& body, const std::string* name) {
        mLine += std::string(comma ? ",{" : "{") + "\"id\":" + std::to_string(body.ID);
        if (name) mLine += ",\"name\":" + JsonString(*name);
        mLine += ",\"x\":" + JsonNumber(body.x) + ",\"y\":" + JsonNumber(body.y) + ",\"z\":" + JsonNumber(body.z) +
                 ",\"qx\":" + JsonNumber(body.qx) + ",\"qy\":" + JsonNumber(body.qy) +
                 ",\"qz\":" + JsonNumber(body.qz) + ",\"qw\":" + JsonNumber(body.qw) +
                 ",\"error\":" + JsonNumber(body.TrackingError) +
                 ",\"tracked\":" + ((body.TrackingFlags & 1) ? "true" : "false") + "}";
    }

    void Markers(const FrameBatch& batch, Run run) {
        const sMarker* markers = FrameBatch::In(batch.markers, run);
        for (uint32_t m = 0; m < run.count; ++m) {
            const sMarker& marker = markers[m];
            mLine += std::string(m > 0 ? ",{" : "{") + "\"id\":" + std::to_string(marker.ID) +
                     ",\"x\":" + JsonNumber(marker.x) + ",\"y\":" + JsonNumber(marker.y) +
                     ",\"z\":" + JsonNumber(marker.z) + ",\"size\":" + JsonNumber(marker.size) +
                     ",\"flags\":" + std::to_string(marker.MarkerFlags) +
                     ",\"residual\":" + JsonNumber(marker.Residual) + "}";
        }
    }

    // Skeletons with their bones, or assets with their bodies and `withMarkers`.
    void Groups(const FrameBatch& batch, Run run, const char* bodiesName, bool withMarkers) {
        for (uint32_t g = 0; g < run.count; ++g) {
            const BatchGroup& group = batch.groups[run.first + g];
            mLine +=
                std::string(g > 0 ? ",{" : "{") + "\"id\":" + std::to_string(group.id) + ",\"" + bodiesName + "\":[";
            const sRigidBodyData* bodies = FrameBatch::In(batch.bodies, group.bodies);
            for (uint32_t b = 0; b < group.bodies.count; ++b) Body(b > 0, bodies[b], nullptr);
            mLine += "]";
            // A skeleton's object has no markers key at all, while an asset without markers has an
            // empty array.
            if (withMarkers) {
                mLine += ",\"markers\":[";
                Markers(batch, group.markers);
                mLine += "]";
            }
            mLine += "}";
        }
    }

    // Channels become nested arrays in which position stands for the channel and sample numbers of
    // the CSV rows. A channel holding 1.5 and a NaN, followed by an empty one, gives
    // [[1.5,null],[]]; the null keeps later samples in their places.
    void Analogs(const FrameBatch& batch, Run run) {
        for (uint32_t a = 0; a < run.count; ++a) {
            const BatchAnalog& analog = batch.analogs[run.first + a];
            mLine += std::string(a > 0 ? ",{" : "{") + "\"id\":" + std::to_string(analog.id) + ",\"channels\":[";
            for (uint32_t c = 0; c < analog.channels.count; ++c) {
                const Run values = batch.channels[analog.channels.first + c];
                mLine += c > 0 ? ",[" : "[";
                for (uint32_t v = 0; v < values.count; ++v) {
                    mLine += (v > 0 ? "," : "") + JsonNumber(batch.values[values.first + v]);
                }
                mLine += "]";
            }
            mLine += "]}";
        }
    }

    RecordFile mFile;
    const Names mNames;
    std::string mLine;
};

}  // namespace

std::unique_ptr<FrameWriter> MakeFrameWriter(RecordFormat format, const std::string& path,
                                             std::map<int32_t, std::string> names) {
    // Any format other than Csv gets JSON lines. CSV must not come with "-" as its path, which
    // would be taken for a file name and yield "-.bones.csv" and the like; Record refuses that
    // pair beforehand.
    if (format == RecordFormat::Csv) return std::make_unique<CsvWriter>(path, Names(std::move(names)));
    return std::make_unique<JsonLinesWriter>(path, Names(std::move(names)));
}
