// The JSON documents of the MQTT output. Positions are [x, y, z], orientations the quaternion
// [x, y, z, w]; "time" is the frame's stamp in seconds since the Unix epoch; floats are
// written exactly as the server sent them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BridgeDescriptions.h"
#include "FrameOutput.h"
#include "FrameSnapshot.h"
#include "TopicNames.h"

namespace VortanBridge {

// The messages of a frame: on vortan/<server>/rigid_bodies/<name> one per rigid body,
// {"frame":N,"time":T,"id":ID,"position":[...],"orientation":[...],"error":E,"tracked":B},
// and on vortan/<server>/frame the whole frame: {"frame","time","stamp_from_exposure",
// "timecode":[word, subframe],"server_timestamp","camera_mid_exposure_timestamp",
// "camera_data_received_timestamp","transmit_timestamp","rigid_bodies":[{"id","name",
// "position","orientation","error","tracked"}],"labeled_markers":[{"id","position","size",
// "residual","flags"}],"skeletons":[{"id","bones":[{"id","position","orientation","error",
// "tracked"}]}],"force_plates":[{"id","channels":[[values...]]}]}.
// The documents of the last frame are kept and overwritten by the next one, so that a frame
// of the same shape costs no building, only the writing out. Used by one thread.
class FrameMessages {
public:
    FrameMessages();
    ~FrameMessages();
    FrameMessages(const FrameMessages&) = delete;
    FrameMessages& operator=(const FrameMessages&) = delete;

    void Write(const FrameSnapshot& frame, const FrameStamp& stamp, NameTable& names);
    // What the last Write made: the whole frame, and the body messages in the frame's order.
    const std::string& Frame() const { return mFrame; }
    const std::vector<std::string>& Bodies() const { return mBodies; }

private:
    struct Documents;
    std::unique_ptr<Documents> mDocuments;
    std::string mFrame;
    std::vector<std::string> mBodies;
};

// vortan/<server>/descriptions, retained: {"server","rigid_bodies":[{"id","name","topic_name",
// "parent_id","offset"}],"skeletons":[{"id","name","bones":[{"id","name","parent_id",
// "offset"}]}],"force_plates":[{"id","serial_number","channel_names":[...]}]}
std::string DescriptionsMessage(const BridgeDescriptions& descriptions, NameTable& names);

}  // namespace VortanBridge
