// The JSON documents of the MQTT output. Positions are [x, y, z], orientations the quaternion
// [x, y, z, w]; "time" is the frame's stamp in seconds since the Unix epoch; floats are
// written exactly as the server sent them.
#pragma once

#include <string>
#include <vector>

#include "BridgeDescriptions.h"
#include "FrameOutput.h"
#include "FrameSnapshot.h"
#include "TopicNames.h"

namespace VortanBridge {

// The messages of one frame: on vortan/<server>/rigid_bodies/<name> per rigid body (in the
// frame's order, into `bodies`),
// {"frame":N,"time":T,"id":ID,"position":[...],"orientation":[...],"error":E,"tracked":B},
// and the whole frame, returned, for vortan/<server>/frame: {"frame","time","stamp_from_exposure","timecode":[word,
// subframe], "server_timestamp","camera_mid_exposure_timestamp","camera_data_received_timestamp",
// "transmit_timestamp","rigid_bodies":[{"id","name","position","orientation","error",
// "tracked"}],"labeled_markers":[{"id","position","size","residual","flags"}],
// "skeletons":[{"id","bones":[{"id","position","orientation","error","tracked"}]}],
// "force_plates":[{"id","channels":[[values...]]}]}
std::string FrameMessages(const FrameSnapshot& frame, const FrameStamp& stamp, NameTable& names,
                          std::vector<std::string>& bodies);

// vortan/<server>/descriptions, retained: {"server","rigid_bodies":[{"id","name","topic_name",
// "parent_id","offset"}],"skeletons":[{"id","name","bones":[{"id","name","parent_id",
// "offset"}]}],"force_plates":[{"id","serial_number","channel_names":[...]}]}
std::string DescriptionsMessage(const BridgeDescriptions& descriptions, NameTable& names);

}  // namespace VortanBridge
