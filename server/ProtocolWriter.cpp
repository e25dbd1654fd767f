/*
 * Turns a frame, or a list of data descriptions, into the payload bytes that a server of a given
 * protocol version would send. The two public functions at the end each build a short-lived
 * writer, which walks the structs in wire order and appends every field to one growing buffer,
 * then moves that buffer out. The format has no field names or padding, so the order and width of
 * the writes are the format, and a field the version lacks is left out rather than sent as zero.
 * Payloads only are built here, without a message header.
 */
#include "ProtocolWriter.h"

#include <cstddef>
#include <utility>

#include "VortanDataModel.h"
#include "wire/ByteOrder.h"

namespace VortanProtocol {
namespace {

// Appends little-endian fields to a growing payload.
class Appender {
public:
    // The static type of the argument sets the width on the wire: an int16_t takes two bytes, a
    // double eight. Changing a struct field's type therefore changes the format, which is why some
    // calls cast or name T.
    template <typename T>
    void Put(T value) {
        // Kept as an offset because resize may move the buffer, which would leave an earlier
        // pointer dangling.
        const size_t at = bytes_.size();
        bytes_.resize(at + sizeof(T));
        VortanWire::StoreLE(bytes_.data() + at, value);
    }

    // Text ends with a zero byte and has no length field, so an empty string takes one byte.
    void PutString(const std::string& text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
    }

    void PutBytes(const std::vector<uint8_t>& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

    // Counts travel as signed 32-bit values whatever the width of size_t.
    void PutCount(size_t count) { Put(static_cast<int32_t>(count)); }

    void PutPosition(const Position& position) {
        Put(position.x);
        Put(position.y);
        Put(position.z);
    }

    // Writes a uint32 byte count of what `body` appends after it, plus `skew`; when
    // `present` is false only the body is written.
    template <typename Body>
    void Sized(bool present, uint32_t skew, Body&& body) {
        if (!present) {
            body();
            return;
        }
        // Holds the place of the size, which is known only once the body has been written.
        Put<uint32_t>(0);
        const size_t start = bytes_.size();
        body();
        // The field sits in the four bytes before `start` and does not count itself. With start at
        // 8 and a body of 12 bytes, bytes 4 to 7 receive 12, or 19 with a skew of 7.
        VortanWire::StoreLE(bytes_.data() + start - sizeof(uint32_t),
                            static_cast<uint32_t>(bytes_.size() - start) + skew);
    }

    // Leaves the appender without its content, so a writer serves for one payload.
    std::vector<uint8_t> Take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// ---- Frames ----

class FrameWriter {
public:
    // The skew makes every section size 7 too large while counts and records stay correct. It has
    // no effect before 4.1, where sections carry no size.
    FrameWriter(Version version, bool corruptSectionSizes) : version_(version), skew_(corruptSectionSizes ? 7 : 0) {}

    std::vector<uint8_t> Write(const Frame& frame) {
        out_.Put(frame.frameNumber);
        Section(frame.markerSets, [&](const MarkerSet& set) { WriteMarkerSet(set); });
        Section(frame.otherMarkers, [&](const Position& position) { out_.PutPosition(position); });
        Section(frame.rigidBodies, [&](const RigidBody& body) { WriteRigidBody(body); });
        // Example for the version gates: a 2.5 frame has skeletons and labeled markers, but no
        // assets, force plates or devices, not even an empty count for them.
        if (version_.From(2, 1)) Section(frame.skeletons, [&](const Skeleton& skeleton) { WriteSkeleton(skeleton); });
        if (version_.From(4, 1)) Section(frame.assets, [&](const Asset& asset) { WriteAsset(asset); });
        if (version_.From(2, 3)) {
            // One record takes 20 bytes before 2.6, 22 with the flags and 26 with the residual
            // from 3.0 on.
            Section(frame.labeledMarkers,
                    [&](const Marker& marker) { WriteMarker(marker, version_.From(2, 6), version_.From(3, 0)); });
        }
        if (version_.From(2, 9)) Section(frame.forcePlates, [&](const Analog& plate) { WriteAnalog(plate); });
        if (version_.From(3, 0)) Section(frame.devices, [&](const Analog& device) { WriteAnalog(device); });
        if (!version_.From(3, 0)) out_.Put(frame.latency);
        out_.Put(frame.timecode);
        out_.Put(frame.timecodeSubframe);
        if (version_.From(2, 7)) {
            out_.Put(frame.timestamp);
        } else {
            // The cast selects the four-byte write; without it the double would take eight and
            // shift everything after it.
            out_.Put(static_cast<float>(frame.timestamp));
        }
        if (version_.From(3, 0)) {
            out_.Put(frame.cameraMidExposureTimestamp);
            out_.Put(frame.cameraDataReceivedTimestamp);
            out_.Put(frame.transmitTimestamp);
        }
        if (version_.From(4, 1)) {
            out_.Put(frame.preciseTimeSeconds);
            out_.Put(frame.preciseTimeFraction);
        }
        out_.Put(frame.frameFlags);
        out_.Put<uint32_t>(0);  // end tag
        return out_.Take();
    }

private:
    // A count, from 4.1 the byte size of the records, then the records.
    template <typename Record, typename WriteOne>
    void Section(const std::vector<Record>& records, WriteOne&& writeOne) {
        // The count stays outside the byte size and is written for an empty section too: from 4.1
        // that is a count of 0 followed by a size of 0, plus any skew.
        out_.PutCount(records.size());
        out_.Sized(version_.From(4, 1), skew_, [&] {
            for (const Record& record : records) writeOne(record);
        });
    }

    void WriteMarkerSet(const MarkerSet& set) {
        out_.PutString(set.name);
        out_.PutCount(set.markers.size());
        for (const Position& marker : set.markers) out_.PutPosition(marker);
    }

    void WriteRigidBody(const RigidBody& body) {
        out_.Put(body.id);
        out_.Put(body.x);
        out_.Put(body.y);
        out_.Put(body.z);
        out_.Put(body.qx);
        out_.Put(body.qy);
        out_.Put(body.qz);
        out_.Put(body.qw);
        if (!version_.From(3, 0)) {
            const size_t count = body.legacyMarkers.size();
            out_.PutCount(count);
            for (const Position& marker : body.legacyMarkers) out_.PutPosition(marker);
            // Ids and sizes follow as two separate arrays after all positions, not marker by
            // marker. Two markers take 4 + 24 + 8 + 8 = 44 bytes in 2.x, and 28 in a version
            // before 2.0, which stops after the positions.
            if (version_.major == 2) {
                for (size_t i = 0; i < count; ++i) out_.Put(static_cast<int32_t>(i));  // marker ids
                for (size_t i = 0; i < count; ++i) out_.Put(0.0f);                     // marker sizes
            }
        }
        out_.Put(body.error);
        if (version_.From(2, 6)) out_.Put(body.flags);
    }

    // Nested lists carry a count but no byte size, even from 4.1 on; only the enclosing section
    // has one.
    void WriteRigidBodies(const std::vector<RigidBody>& bodies) {
        out_.PutCount(bodies.size());
        for (const RigidBody& body : bodies) WriteRigidBody(body);
    }

    void WriteSkeleton(const Skeleton& skeleton) {
        out_.Put(skeleton.id);
        WriteRigidBodies(skeleton.bones);
    }

    void WriteAsset(const Asset& asset) {
        out_.Put(asset.id);
        WriteRigidBodies(asset.bodies);
        out_.PutCount(asset.markers.size());
        // Both optional fields are always on: assets exist only from 4.1, past the versions that
        // introduced them.
        for (const Marker& marker : asset.markers) WriteMarker(marker, true, true);
    }

    void WriteMarker(const Marker& marker, bool withFlags, bool withResidual) {
        out_.Put(marker.id);
        out_.Put(marker.x);
        out_.Put(marker.y);
        out_.Put(marker.z);
        out_.Put(marker.size);
        if (withFlags) out_.Put(marker.flags);
        if (withResidual) out_.Put(marker.residual);
    }

    // Each channel has its own value count, so channels may differ in length. Two channels of
    // three values take 4 + 4 + 2 * (4 + 12) = 40 bytes.
    void WriteAnalog(const Analog& analog) {
        out_.Put(analog.id);
        out_.PutCount(analog.channels.size());
        for (const std::vector<float>& values : analog.channels) {
            out_.PutCount(values.size());
            for (float value : values) out_.Put(value);
        }
    }

    Appender out_;
    const Version version_;
    const uint32_t skew_;
};

// ---- Data descriptions ----

class DescriptionWriter {
public:
    explicit DescriptionWriter(Version version) : version_(version) {}

    std::vector<uint8_t> Write(const std::vector<Description>& descriptions) {
        out_.PutCount(descriptions.size());
        for (const Description& description : descriptions) {
            // The overloads of TypeOf and WriteBody are chosen by the alternative held, so a type
            // added to Description needs one of each to compile.
            std::visit(
                [&](const auto& body) {
                    out_.Put(TypeOf(body));
                    // The skew is 0, so description sizes are always true. Before 4.1 the body
                    // follows its type directly, and a reader gets no length to skip an unknown
                    // type by.
                    out_.Sized(version_.From(4, 1), 0, [&] { WriteBody(body); });
                },
                description);
        }
        return out_.Take();
    }

private:
    // Returning int32_t fixes the type field at four bytes.
    static int32_t TypeOf(const MarkerSetDescription&) { return Descriptor_MarkerSet; }
    static int32_t TypeOf(const RigidBodyDescription&) { return Descriptor_RigidBody; }
    static int32_t TypeOf(const SkeletonDescription&) { return Descriptor_Skeleton; }
    static int32_t TypeOf(const ForcePlateDescription&) { return Descriptor_ForcePlate; }
    static int32_t TypeOf(const DeviceDescription&) { return Descriptor_Device; }
    static int32_t TypeOf(const CameraDescription&) { return Descriptor_Camera; }
    static int32_t TypeOf(const AssetDescription&) { return Descriptor_Asset; }
    static int32_t TypeOf(const UnknownDescription& unknown) { return unknown.type; }

    void WriteStrings(const std::vector<std::string>& texts) {
        out_.PutCount(texts.size());
        for (const std::string& text : texts) out_.PutString(text);
    }

    void WriteBody(const MarkerSetDescription& set) {
        out_.PutString(set.name);
        WriteStrings(set.markerNames);
    }

    // Also writes skeleton bones and asset bodies, so a change here alters all three. The fields
    // grow at the end with the version, and the early returns cut the record off where an older
    // version stops.
    void WriteBody(const RigidBodyDescription& body) {
        if (version_.From(2, 0)) out_.PutString(body.name);
        out_.Put(body.id);
        out_.Put(body.parentId);
        out_.Put(body.offsetX);
        out_.Put(body.offsetY);
        out_.Put(body.offsetZ);
        if (!version_.From(3, 0)) return;
        const size_t count = body.markerPositions.size();
        out_.PutCount(count);
        for (const Position& position : body.markerPositions) out_.PutPosition(position);
        // The position count rules all three arrays, since the reader gets no other: with three
        // positions, a fourth label is left out.
        for (size_t i = 0; i < count; ++i) out_.Put(i < body.markerLabels.size() ? body.markerLabels[i] : 0);
        if (!version_.From(4, 0)) return;
        for (size_t i = 0; i < count; ++i) out_.PutString(i < body.markerNames.size() ? body.markerNames[i] : "");
    }

    // Entries follow each other without a type or size of their own.
    void WriteRigidBodies(const std::vector<RigidBodyDescription>& bodies) {
        out_.PutCount(bodies.size());
        for (const RigidBodyDescription& body : bodies) WriteBody(body);
    }

    void WriteBody(const SkeletonDescription& skeleton) {
        out_.PutString(skeleton.name);
        out_.Put(skeleton.id);
        WriteRigidBodies(skeleton.bones);
    }

    void WriteBody(const ForcePlateDescription& plate) {
        out_.Put(plate.id);
        out_.PutString(plate.serialNumber);
        out_.Put(plate.width);
        out_.Put(plate.length);
        out_.Put(plate.originX);
        out_.Put(plate.originY);
        out_.Put(plate.originZ);
        // The matrix goes out row by row as 144 floats (576 bytes) and the corners as 12 (48
        // bytes), without counts, as their dimensions are fixed.
        for (const auto& row : plate.calibrationMatrix) {
            for (float value : row) out_.Put(value);
        }
        for (const auto& corner : plate.corners) {
            for (float value : corner) out_.Put(value);
        }
        out_.Put(plate.plateType);
        out_.Put(plate.channelDataType);
        WriteStrings(plate.channelNames);
    }

    void WriteBody(const DeviceDescription& device) {
        out_.Put(device.id);
        out_.PutString(device.name);
        out_.PutString(device.serialNumber);
        out_.Put(device.deviceType);
        out_.Put(device.channelDataType);
        WriteStrings(device.channelNames);
    }

    void WriteBody(const CameraDescription& camera) {
        out_.PutString(camera.name);
        out_.Put(camera.x);
        out_.Put(camera.y);
        out_.Put(camera.z);
        out_.Put(camera.qx);
        out_.Put(camera.qy);
        out_.Put(camera.qz);
        out_.Put(camera.qw);
    }

    void WriteBody(const AssetDescription& asset) {
        out_.PutString(asset.name);
        out_.Put(asset.assetType);
        out_.Put(asset.assetId);
        WriteRigidBodies(asset.bodies);
        out_.PutCount(asset.markers.size());
        for (const MarkerDescription& marker : asset.markers) {
            out_.PutString(marker.name);
            out_.Put(marker.id);
            out_.Put(marker.x);
            out_.Put(marker.y);
            out_.Put(marker.z);
            out_.Put(marker.size);
            out_.Put(marker.flags);
        }
    }

    // The bytes go out as given, with no count of their own.
    void WriteBody(const UnknownDescription& unknown) { out_.PutBytes(unknown.body); }

    Appender out_;
    const Version version_;
};

}  // namespace

// The frame itself decides whether its section sizes are falsified, so a caller needs no extra
// argument.
std::vector<uint8_t> WriteFrame(const Frame& frame, Version version) {
    return FrameWriter(version, frame.corruptSectionSizes).Write(frame);
}

std::vector<uint8_t> WriteDescriptions(const std::vector<Description>& descriptions, Version version) {
    return DescriptionWriter(version).Write(descriptions);
}

}  // namespace VortanProtocol
