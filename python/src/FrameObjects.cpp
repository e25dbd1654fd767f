/*
 * Presents a frame's snapshot to Python. Frames, their parts and array views share ownership of
 * one block of bytes and find their data in it by spans, an offset and a count. Properties read it
 * in two ways: as lists of objects, copied out at each access, or as an ArrayView, which exposes
 * the same bytes through the buffer protocol without a copy. Names come from the NameBook that the
 * frame was made with. BindFrames registers the Python classes, first the records and then the
 * frame.
 */
#include "FrameObjects.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "PythonText.h"
#include "VortanHelper.h"

namespace py = pybind11;

namespace VortanPython {

namespace {

// The element formats of the array views, field by field as the records lie in memory.
static_assert(sizeof(sRigidBodyData) == 40 && offsetof(sRigidBodyData, qx) == 16 &&
                  offsetof(sRigidBodyData, TrackingError) == 32 && offsetof(sRigidBodyData, TrackingFlags) == 36,
              "rigid body view format");
// id is at 0, x to z at 4 to 12, qx to qw at 16 to 28, error at 32 and flags at 36, with two bytes
// of padding to reach 40. A change of the struct has to be repeated here, and in the names, which
// become the fields of a numpy record.
constexpr const char* kRigidBodyFormat = "T{<i:id:<f:x:<f:y:<f:z:<f:qx:<f:qy:<f:qz:<f:qw:<f:error:<h:flags:2x}";
static_assert(sizeof(sMarker) == 28 && offsetof(sMarker, size) == 16 && offsetof(sMarker, MarkerFlags) == 20 &&
                  offsetof(sMarker, Residual) == 24,
              "marker view format");
// id is at 0, x to z at 4 to 12, size at 16 and flags at 20; two padding bytes bring residual to
// 24, and the record ends at 28.
constexpr const char* kMarkerFormat = "T{<i:id:<f:x:<f:y:<f:z:<f:size:<h:flags:2x<f:residual:}";
// Twelve bytes are three floats without a gap, as the rows of the position view need them.
static_assert(sizeof(MarkerPosition) == 12, "position view format");

// A record of a frame's table: a marker set, skeleton, asset, force plate or device.
template <typename Entry>
struct Part {
    // Shared ownership: a part that Python keeps after dropping the frame still has the bytes its
    // spans refer to.
    Snapshot snapshot;
    Names names;
    // Copied out of the table, but the spans in it are still offsets into the snapshot.
    Entry entry;
};

using MarkerSet = Part<MarkerSetEntry>;
using Skeleton = Part<SkeletonEntry>;
using Asset = Part<AssetEntry>;
using Analog = Part<AnalogEntry>;

// Decides the element's format and size and the number of dimensions in BufferOf.
enum class ArrayKind { RigidBodies, Markers, Positions };

// While Python holds a buffer taken from a view, it keeps the view, and with it the snapshot,
// alive. An array made in place thus outlives the frame it came from.
struct ArrayView {
    Snapshot snapshot;
    Span span;
    ArrayKind kind;
};

// Describes the snapshot's memory where it lies. The cast is needed because buffer_info takes a
// pointer to non-const; the final `true` marks the buffer read-only, since the frame and its other
// views share these bytes.
py::buffer_info BufferOf(const ArrayView& view) {
    void* data = const_cast<uint8_t*>(view.snapshot->Data() + view.span.offset);
    const py::ssize_t count = view.span.count;
    switch (view.kind) {
        case ArrayKind::RigidBodies:
            // One dimension of whole records: five bodies give the shape (5,) and a stride of 40
            // bytes, so body 3 starts 120 bytes into the span.
            return py::buffer_info(data, sizeof(sRigidBodyData), kRigidBodyFormat, 1, {count},
                                   {py::ssize_t{sizeof(sRigidBodyData)}}, true);
        case ArrayKind::Markers:
            return py::buffer_info(data, sizeof(sMarker), kMarkerFormat, 1, {count}, {py::ssize_t{sizeof(sMarker)}},
                                   true);
        case ArrayKind::Positions:
            break;
    }
    // Two dimensions of floats with strides of 12 and 4 bytes: z of position 2 lies 2 × 12 + 2 × 4
    // = 32 bytes into the span.
    return py::buffer_info(data, sizeof(float), "f", 2, {count, py::ssize_t{3}},
                           {py::ssize_t{sizeof(MarkerPosition)}, py::ssize_t{sizeof(float)}}, true);
}

py::tuple Position(float x, float y, float z) { return py::make_tuple(x, y, z); }

// Builds new tuples from the snapshot at each call; an empty span gives an empty list.
py::list Positions(const FrameSnapshot& snapshot, const Span& span) {
    py::list positions(span.count);
    for (uint32_t i = 0; i < span.count; ++i) {
        const auto position = snapshot.At<std::array<float, 3>>(span, i);
        positions[i] = Position(position[0], position[1], position[2]);
    }
    return positions;
}

// The rigid bodies at `span`, each named by `nameOf(body)`.
template <typename NameOf>
py::list RigidBodies(const FrameSnapshot& snapshot, const Span& span, NameOf nameOf) {
    py::list bodies(span.count);
    for (uint32_t i = 0; i < span.count; ++i) {
        const auto data = snapshot.At<sRigidBodyData>(span, i);
        // The record is copied into the object, so a body kept by Python does not hold on to the
        // snapshot.
        bodies[i] = py::cast(RigidBody{data, nameOf(data)});
    }
    return bodies;
}

// Serves as `nameOf` for the bodies of an asset, whose names are not looked up.
py::object Unnamed(const sRigidBodyData&) { return py::none(); }

py::list Markers(const FrameSnapshot& snapshot, const Span& span) {
    py::list markers(span.count);
    for (uint32_t i = 0; i < span.count; ++i) markers[i] = py::cast(Marker{snapshot.At<sMarker>(span, i)});
    return markers;
}

// The entries of a table, each made into a Python object by `make`.
template <typename Entry, typename Make>
py::list Entries(const FrameSnapshot& snapshot, const Span& table, Make make) {
    py::list objects(table.count);
    // `make` may return a C++ value, which pybind11 converts on assignment; its class has to be
    // registered by then.
    for (uint32_t i = 0; i < table.count; ++i) objects[i] = make(snapshot.At<Entry>(table, i));
    return objects;
}

// The records of one of the frame's tables.
template <typename Entry>
py::list Parts(const Frame& frame, Span SnapshotHeader::*table) {
    // `table` is a pointer to a member of the header, so that one function serves marker sets,
    // skeletons, assets, force plates and devices. The parts take their own shares in the snapshot
    // and the names; `frame` itself is needed only until the list is complete.
    return Entries<Entry>(*frame.snapshot, frame.snapshot->Header().*table, [&frame](const Entry& entry) {
        return Part<Entry>{frame.snapshot, frame.names, entry};
    });
}

std::string TimecodeText(const SnapshotHeader& header) {
    // The form hh:mm:ss:ff.s takes 13 characters with a one-digit subframe, which leaves room to
    // spare.
    char text[32];
    VortanHelper::TimecodeStringify(header.timecode, header.timecodeSubframe, text, sizeof(text));
    return text;
}

std::string RepresentRigidBody(const RigidBody& body) {
    const sRigidBodyData& d = body.data;
    // Python's own str.format does the work, so that {!r} puts quotes around a name and prints
    // None without them. Only bit 0 of the flags decides `tracked`: 5 gives True, 4 gives False.
    return py::str("RigidBody(id={}, name={!r}, position=({}, {}, {}), orientation=({}, {}, {}, {}), tracked={})")
        .format(d.ID, body.name, d.x, d.y, d.z, d.qx, d.qy, d.qz, d.qw, (d.TrackingFlags & 1) != 0);
}

void BindRecords(py::module_& module) {
    py::class_<RigidBody>(module, "RigidBody", "A rigid body's pose in one frame.")
        .def_property_readonly("id", [](const RigidBody& b) { return b.data.ID; })
        .def_property_readonly(
            "name", [](const RigidBody& b) { return b.name; },
            "The name the server's descriptions give it, or None when they are not known.")
        .def_property_readonly(
            "position", [](const RigidBody& b) { return Position(b.data.x, b.data.y, b.data.z); }, "(x, y, z)")
        .def_property_readonly(
            "orientation",
            [](const RigidBody& b) { return py::make_tuple(b.data.qx, b.data.qy, b.data.qz, b.data.qw); },
            "The quaternion (qx, qy, qz, qw), scalar last.")
        .def_property_readonly(
            "error", [](const RigidBody& b) { return b.data.TrackingError; }, "The tracking error the server reports.")
        .def_property_readonly(
            "flags", [](const RigidBody& b) { return b.data.TrackingFlags; }, "The tracking flags word.")
        .def_property_readonly(
            "tracked", [](const RigidBody& b) { return (b.data.TrackingFlags & 1) != 0; },
            "True when the server marked the pose valid.")
        .def("__repr__", &RepresentRigidBody);

    py::class_<Marker>(module, "Marker", "A labeled marker, or a marker of an asset.")
        .def_property_readonly("id", [](const Marker& m) { return m.data.ID; })
        .def_property_readonly(
            "position", [](const Marker& m) { return Position(m.data.x, m.data.y, m.data.z); }, "(x, y, z)")
        .def_property_readonly("size", [](const Marker& m) { return m.data.size; })
        .def_property_readonly("flags", [](const Marker& m) { return m.data.MarkerFlags; })
        .def_property_readonly("residual", [](const Marker& m) { return m.data.Residual; })
        .def("__repr__", [](const Marker& m) {
            return py::str("Marker(id={}, position=({}, {}, {}), size={})")
                .format(m.data.ID, m.data.x, m.data.y, m.data.z, m.data.size);
        });

    // The buffer_protocol() tag is required: pybind11 refuses def_buffer on a class registered
    // without it.
    py::class_<ArrayView>(module, "ArrayView", py::buffer_protocol(),
                          "A read-only view of one of a frame's arrays through the buffer protocol: "
                          "numpy.asarray(view) reads it in place, without a copy.")
        .def_buffer(&BufferOf)
        .def("__len__", [](const ArrayView& view) { return view.span.count; })
        .def_property_readonly(
            "format", [](const ArrayView& view) { return BufferOf(view).format; },
            "The elements' format in the struct module's syntax, with the field names.")
        .def_property_readonly(
            "shape",
            [](const ArrayView& view) {
                // Taken from BufferOf, as is the format, so that both properties agree with what a
                // reader of the buffer is told.
                const std::vector<py::ssize_t> shape = BufferOf(view).shape;
                py::tuple dimensions(shape.size());
                for (size_t i = 0; i < shape.size(); ++i) dimensions[i] = shape[i];
                return dimensions;
            },
            "(count,), or (count, 3) for positions.");

    py::class_<MarkerSet>(module, "MarkerSet", "A named set of marker positions.")
        .def_property_readonly("name",
                               [](const MarkerSet& set) {
                                   // This span counts characters, not records: its offset is added
                                   // to the start of the snapshot's bytes and its count goes to
                                   // TextOf.
                                   const auto* chars = reinterpret_cast<const char*>(set.snapshot->Data());
                                   return TextOf(chars + set.entry.name.offset, set.entry.name.count);
                               })
        .def_property_readonly(
            "markers", [](const MarkerSet& set) { return Positions(*set.snapshot, set.entry.markers); },
            "The positions, each (x, y, z).")
        .def_property_readonly(
            "marker_array",
            [](const MarkerSet& set) {
                // The same span as `markers`, but shared in place, where `markers` builds a list
                // of tuples at each read.
                return ArrayView{set.snapshot, set.entry.markers, ArrayKind::Positions};
            },
            "The positions as an n × 3 array of float32.");

    py::class_<Skeleton>(module, "Skeleton", "A skeleton's bones in one frame.")
        .def_property_readonly("id", [](const Skeleton& s) { return s.entry.id; })
        .def_property_readonly("name", [](const Skeleton& s) { return NameBook::Find(s.names->skeletons, s.entry.id); })
        .def_property_readonly(
            "bones",
            [](const Skeleton& s) {
                // Bones are named by skeleton and bone together, so the skeleton's ID goes along
                // with the one the frame carries; BoneName sorts out the two forms of the latter.
                return RigidBodies(*s.snapshot, s.entry.bones,
                                   [&s](const sRigidBodyData& bone) { return s.names->BoneName(s.entry.id, bone.ID); });
            },
            "The bones as rigid bodies; their IDs combine the skeleton's and the bone's.")
        .def_property_readonly("bone_array", [](const Skeleton& s) {
            return ArrayView{s.snapshot, s.entry.bones, ArrayKind::RigidBodies};
        });

    py::class_<Asset>(module, "Asset", "An asset's rigid bodies and markers in one frame.")
        .def_property_readonly("id", [](const Asset& a) { return a.entry.id; })
        .def_property_readonly("name", [](const Asset& a) { return NameBook::Find(a.names->assets, a.entry.id); })
        .def_property_readonly("rigid_bodies",
                               [](const Asset& a) { return RigidBodies(*a.snapshot, a.entry.bodies, &Unnamed); })
        .def_property_readonly("markers", [](const Asset& a) { return Markers(*a.snapshot, a.entry.markers); })
        .def_property_readonly("rigid_body_array",
                               [](const Asset& a) {
                                   return ArrayView{a.snapshot, a.entry.bodies, ArrayKind::RigidBodies};
                               })
        .def_property_readonly("marker_array", [](const Asset& a) {
            return ArrayView{a.snapshot, a.entry.markers, ArrayKind::Markers};
        });

    py::class_<Analog>(module, "Analog", "A force plate's or an analog device's values in one frame.")
        .def_property_readonly("id", [](const Analog& a) { return a.entry.id; })
        .def_property_readonly(
            "channels",
            [](const Analog& a) {
                // Two levels of spans: `channels` is a table of further spans, one per channel,
                // and each of those covers floats. Channels with 3 and 2 values give a list of a
                // 3-tuple and a 2-tuple, so the lengths may differ.
                return Entries<Span>(*a.snapshot, a.entry.channels, [&a](const Span& values) {
                    py::tuple samples(values.count);
                    for (uint32_t i = 0; i < values.count; ++i) samples[i] = a.snapshot->At<float>(values, i);
                    return samples;
                });
            },
            "Per channel, a tuple of the channel's values in this frame.");
}

void BindFrame(py::module_& module) {
    using Header = const SnapshotHeader&;
    // The return type is spelled out because a deduced one would drop the reference and copy the
    // header at each property read.
    const auto header = [](const Frame& f) -> Header { return f.snapshot->Header(); };
    const auto view = [](const Frame& f, const Span& span, ArrayKind kind) {
        return ArrayView{f.snapshot, span, kind};
    };
    py::class_<Frame>(module, "Frame",
                      "One frame of motion-capture data: a copy that stays valid as long as it is kept.")
        .def_property_readonly("frame_number", [header](const Frame& f) { return header(f).frameNumber; })
        .def_property_readonly(
            "timestamp", [header](const Frame& f) { return header(f).timestamp; },
            "The server's time stamp of the frame, in seconds.")
        .def_property_readonly(
            "timecode", [header](const Frame& f) { return TimecodeText(header(f)); }, "The timecode as hh:mm:ss:ff.s.")
        .def_property_readonly(
            "raw_timecode",
            [header](const Frame& f) { return py::make_tuple(header(f).timecode, header(f).timecodeSubframe); },
            "The packed timecode word and its subframe.")
        .def_property_readonly(
            "camera_mid_exposure_timestamp", [header](const Frame& f) { return header(f).cameraMidExposureTimestamp; },
            "Server clock ticks at the middle of the cameras' exposure.")
        .def_property_readonly(
            "camera_data_received_timestamp",
            [header](const Frame& f) { return header(f).cameraDataReceivedTimestamp; },
            "Server clock ticks when the camera data arrived.")
        .def_property_readonly(
            "transmit_timestamp", [header](const Frame& f) { return header(f).transmitTimestamp; },
            "Server clock ticks when the frame was sent.")
        .def_property_readonly(
            "precise_time",
            [header](const Frame& f) {
                return py::make_tuple(header(f).preciseTimeSeconds, header(f).preciseTimeFraction);
            },
            "The server's precise time: (seconds, fraction).")
        .def_property_readonly(
            "flags", [header](const Frame& f) { return header(f).frameFlags; }, "The frame's flags word.")
        .def_property_readonly(
            "rigid_bodies",
            [header](const Frame& f) {
                // The name is looked up when the property is read, but in the book stored with the
                // frame: descriptions fetched later show in later frames, not in this one.
                return RigidBodies(*f.snapshot, header(f).rigidBodies, [&f](const sRigidBodyData& body) {
                    return NameBook::Find(f.names->rigidBodies, body.ID);
                });
            },
            "The top-level rigid bodies, as RigidBody objects.")
        .def_property_readonly(
            "rigid_body_array",
            [header, view](const Frame& f) { return view(f, header(f).rigidBodies, ArrayKind::RigidBodies); },
            "The rigid bodies as an array of records with the fields id, x, y, z, qx, qy, qz, qw, error "
            "and flags.")
        .def_property_readonly("labeled_markers",
                               [header](const Frame& f) { return Markers(*f.snapshot, header(f).labeledMarkers); })
        .def_property_readonly(
            "labeled_marker_array",
            [header, view](const Frame& f) { return view(f, header(f).labeledMarkers, ArrayKind::Markers); },
            "The labeled markers as an array of records with the fields id, x, y, z, size, flags and "
            "residual.")
        .def_property_readonly(
            "other_markers", [header](const Frame& f) { return Positions(*f.snapshot, header(f).otherMarkers); },
            "Markers of no marker set, each (x, y, z).")
        .def_property_readonly(
            "other_marker_array",
            [header, view](const Frame& f) { return view(f, header(f).otherMarkers, ArrayKind::Positions); },
            "The other markers as an n × 3 array of float32.")
        .def_property_readonly("marker_sets",
                               [](const Frame& f) { return Parts<MarkerSetEntry>(f, &SnapshotHeader::markerSets); })
        .def_property_readonly("skeletons",
                               [](const Frame& f) { return Parts<SkeletonEntry>(f, &SnapshotHeader::skeletons); })
        .def_property_readonly("assets", [](const Frame& f) { return Parts<AssetEntry>(f, &SnapshotHeader::assets); })
        .def_property_readonly("force_plates",
                               [](const Frame& f) { return Parts<AnalogEntry>(f, &SnapshotHeader::forcePlates); })
        .def_property_readonly("devices",
                               [](const Frame& f) { return Parts<AnalogEntry>(f, &SnapshotHeader::devices); })
        .def("__repr__", [header](const Frame& f) {
            // The counts are read from the spans, so that printing a large frame does not build
            // its lists.
            return py::str("Frame(frame_number={}, timecode={!r}, rigid_bodies={}, labeled_markers={})")
                .format(header(f).frameNumber, TimecodeText(header(f)), header(f).rigidBodies.count,
                        header(f).labeledMarkers.count);
        });
}

}  // namespace

// Puts the skeleton in the upper 32 bits and the bone in the lower: skeleton 2 and bone 5 give
// 0x200000005. The casts through uint32_t keep a negative bone from spreading its sign over the
// skeleton's half.
int64_t NameBook::BoneKey(int32_t skeleton, int32_t bone) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(skeleton)) << 32 |
                                static_cast<uint32_t>(bone));
}

py::object NameBook::BoneName(int32_t skeleton, int32_t boneInFrame) const {
    // An ID in a frame may carry the skeleton in its upper 16 bits. For skeleton 3, 196615
    // (0x30007) has 3 there and becomes bone 7, while a plain 7 does not match and is looked up as
    // it stands.
    const int32_t bone = (boneInFrame >> 16) == skeleton ? (boneInFrame & 0xFFFF) : boneInFrame;
    return Find(bones, BoneKey(skeleton, bone));
}

void BindFrames(py::module_& module) {
    // Registers the classes that Frame's properties return, since pybind11 cannot convert a value
    // of a class it does not know.
    BindRecords(module);
    BindFrame(module);
}

}  // namespace VortanPython
