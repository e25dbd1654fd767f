// vortan describe: the server's model descriptions as a tree.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "Commands.h"
#include "Connection.h"
#include "Output.h"

namespace {

// The field width makes the indent, two columns a level: depth 2 puts four spaces before the text.
void Line(int depth, const std::string& text) { std::printf("%*s%s\n", 2 * depth, "", text.c_str()); }

std::string Point(float x, float y, float z) { return Format("(%.3f, %.3f, %.3f)", x, y, z); }

// A marker's name is optional: the array of names or a single entry may be null, and the line then
// holds only label and position.
void PrintMarkers(int depth, const sRigidBodyDescription& body) {
    for (int m = 0; m < body.nMarkers; ++m) {
        const std::string name =
            body.szMarkerNames && body.szMarkerNames[m] ? " \"" + Printable(body.szMarkerNames[m]) + "\"" : "";
        const MarkerPosition& at = body.MarkerPositions[m];
        Line(depth, Format("marker %d", body.MarkerLabels[m]) + name + " " + Point(at[0], at[1], at[2]));
    }
}

// Bodies that name each other as parents, printed as trees in their order: each one under
// its parent, those whose parent is not among them (or that only reach each other) as roots.
void PrintBodyTrees(int depth, const char* kind, const std::vector<const sRigidBodyDescription*>& bodies) {
    // Holds addresses, not ids, so two bodies that share an id are still both printed, each once.
    std::set<const sRigidBodyDescription*> printed;
    // A lambda cannot call itself by name while its type is being deduced, so it is passed to
    // itself as `self`.
    const auto print = [&](const auto& self, const sRigidBodyDescription* body, int level) -> void {
        // Marking the body before visiting its children is what ends a cycle. If A and B name each
        // other as parent, printing A prints B below it, and B's attempt to print A again returns
        // here.
        if (!printed.insert(body).second) return;
        Line(level, Format("%s \"%s\" [%d], offset ", kind, Printable(body->szName).c_str(), body->ID) +
                        Point(body->OffsetX, body->OffsetY, body->OffsetZ) +
                        (body->nMarkers ? Format(", %d markers", body->nMarkers) : ""));
        PrintMarkers(level + 1, *body);
        // Scans the whole list for each body, so siblings keep the list's order and a child may
        // stand before its parent in it. Where several bodies share the parent's id, the child
        // goes under the first of them printed.
        for (const sRigidBodyDescription* child : bodies) {
            if (child != body && child->ParentID == body->ID) self(self, child, level + 1);
        }
    };
    // A body that gives its own id as parent counts as having none, unless another body has that
    // id too; otherwise it would not be a root.
    const auto hasParent = [&](const sRigidBodyDescription* body) {
        return std::any_of(bodies.begin(), bodies.end(), [&](const sRigidBodyDescription* other) {
            return other != body && other->ID == body->ParentID;
        });
    };
    // Roots go first, each drawing in its descendants. With ids 1 (parent 0), 2 (parent 1) and 3
    // (parent 9), bodies 1 and 3 are printed at `depth` and 2 one level below 1.
    for (const sRigidBodyDescription* body : bodies) {
        if (!hasParent(body)) print(print, body, depth);
    }
    // Only bodies in or below a cycle are still unprinted here, as no root leads to them. The
    // first one met becomes a root; for all printed bodies the call returns at once.
    for (const sRigidBodyDescription* body : bodies) print(print, body, depth);
}

// Gives pointers into the caller's array, which must outlive the list. A count of zero or less
// gives an empty list; without the clamp, -1 would turn into a huge size and reserve would throw.
std::vector<const sRigidBodyDescription*> BodiesOf(const sRigidBodyDescription* bodies, int count) {
    std::vector<const sRigidBodyDescription*> list;
    list.reserve(static_cast<size_t>(count > 0 ? count : 0));
    for (int b = 0; b < count; ++b) list.push_back(&bodies[b]);
    return list;
}

// Each name is a row of 256 characters, so `names[c]` steps from row to row. Force plates and
// devices both store their channel names this way.
void PrintChannels(int depth, int count, const char (*names)[256]) {
    for (int c = 0; c < count; ++c) Line(depth, Printable(names[c]));
}

// False for a description of a type the tool does not know.
bool PrintDescription(const sDataDescription& entry) {
    // The type decides what Data points to, so each cast holds only in its own case. Data must not
    // be null: Describe tests it before calling.
    switch (entry.type) {
        case Descriptor_MarkerSet: {
            const auto& set = *static_cast<const sMarkerSetDescription*>(entry.Data);
            Line(0, Format("marker set \"%s\", %d markers", Printable(set.szName).c_str(), set.nMarkers));
            for (int m = 0; m < set.nMarkers; ++m) Line(1, Printable(set.szMarkerNames[m]));
            break;
        }
        case Descriptor_Skeleton: {
            const auto& skeleton = *static_cast<const sSkeletonDescription*>(entry.Data);
            Line(0, Format("skeleton \"%s\" [%d], %d bones", Printable(skeleton.szName).c_str(), skeleton.skeletonID,
                           skeleton.nRigidBodies));
            PrintBodyTrees(1, "bone", BodiesOf(skeleton.RigidBodies, skeleton.nRigidBodies));
            break;
        }
        case Descriptor_ForcePlate: {
            const auto& plate = *static_cast<const sForcePlateDescription*>(entry.Data);
            Line(0, Format("force plate [%d] \"%s\", %.3f x %.3f at ", plate.ID,
                           Printable(plate.szSerialNumber).c_str(), plate.Width, plate.Length) +
                        Point(plate.OriginX, plate.OriginY, plate.OriginZ) + Format(", %d channels", plate.nChannels));
            PrintChannels(1, plate.nChannels, plate.szChannelNames);
            break;
        }
        case Descriptor_Device: {
            const auto& device = *static_cast<const sDeviceDescription*>(entry.Data);
            Line(0, Format("device \"%s\" [%d] \"%s\", %d channels", Printable(device.szName).c_str(), device.ID,
                           Printable(device.szSerialNumber).c_str(), device.nChannels));
            PrintChannels(1, device.nChannels, device.szChannelNames);
            break;
        }
        case Descriptor_Camera: {
            const auto& camera = *static_cast<const sCameraDescription*>(entry.Data);
            Line(0, "camera \"" + Printable(camera.szName) + "\" at " + Point(camera.x, camera.y, camera.z) +
                        Format(", orientation (%.4f, %.4f, %.4f, %.4f)", camera.qx, camera.qy, camera.qz, camera.qw));
            break;
        }
        case Descriptor_Asset: {
            const auto& asset = *static_cast<const sAssetDescription*>(entry.Data);
            Line(0, Format("asset \"%s\" [%d], type %d, %d bodies, %d markers", Printable(asset.szName).c_str(),
                           asset.AssetID, asset.AssetType, asset.nRigidBodies, asset.nMarkers));
            PrintBodyTrees(1, "body", BodiesOf(asset.RigidBodies, asset.nRigidBodies));
            for (int m = 0; m < asset.nMarkers; ++m) {
                const sMarkerDescription& marker = asset.Markers[m];
                Line(1, Format("marker \"%s\" [%d] ", Printable(marker.szName).c_str(), marker.ID) +
                            Point(marker.x, marker.y, marker.z));
            }
            break;
        }
        // Rigid bodies do not come this far, since Describe prints them itself as one forest. For
        // other types the false result makes Describe print its "not read" line.
        default:
            return false;
    }
    return true;
}

int Describe(const Options& options) {
    VortanClient client;
    Connect(client, options, Receives::Answers);
    // Descriptions are required here, so a missing list throws and the pointer needs no test
    // below.
    const Descriptions descriptions = FetchDescriptions(client, options, true);
    // The rigid bodies form one forest, printed where the first of them stands.
    std::vector<const sRigidBodyDescription*> rigidBodies;
    // Collects all the rigid bodies before printing, because a parent may come later in the list
    // than its child, or with other descriptions between them.
    for (int i = 0; i < descriptions->nDataDescriptions; ++i) {
        const sDataDescription& entry = descriptions->Descriptions[i];
        if (entry.type == Descriptor_RigidBody && entry.Data) {
            rigidBodies.push_back(static_cast<const sRigidBodyDescription*>(entry.Data));
        }
    }
    // Set at the first rigid body, so later ones print nothing more. A list of marker set, body,
    // camera, body comes out as marker set, both bodies, camera.
    bool rigidBodiesPrinted = false;
    for (int i = 0; i < descriptions->nDataDescriptions; ++i) {
        const sDataDescription& entry = descriptions->Descriptions[i];
        if (entry.type == Descriptor_RigidBody && entry.Data) {
            if (!rigidBodiesPrinted) PrintBodyTrees(0, "rigid body", rigidBodies);
            rigidBodiesPrinted = true;
        } else if (!entry.Data || !PrintDescription(entry)) {
            // Reached for a type PrintDescription does not handle and for any entry without data,
            // a rigid body included.
            Line(0, Format("description of type %d, not read", entry.type));
        }
    }
    return kExitSuccess;
}

}  // namespace

// The values follow the order of CommandEntry's fields: no operand, `connects` true for the
// options of connecting commands, and no options of its own. `runArguments` keeps its null
// default, so Describe is what runs.
const CommandEntry kDescribeCommand = {
    "describe",
    nullptr,
    "show the server's model descriptions as a tree",
    R"(Connects and prints every model description of the server: marker sets with
their markers, rigid bodies (children under their parents) with their markers,
skeletons with their bones as a tree, force plates and devices with their
channels, cameras, assets. Positions are x y z, orientations the quaternion
qx qy qz qw.
)",
    true,
    {},
    Describe,
};
