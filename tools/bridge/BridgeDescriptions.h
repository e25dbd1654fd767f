// What the bridge republishes of the server's descriptions, copied out of the library's list
// so that the publishing threads share it read-only.
#pragma once

#include <Vortan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace VortanBridge {

struct BodyDescription {
    int32_t id = 0;
    int32_t parentId = 0;
    std::string name;
    float offset[3] = {0, 0, 0};
};

struct SkeletonDescription {
    int32_t id = 0;
    std::string name;
    std::vector<BodyDescription> bones;
};

struct ForcePlateDescription {
    int32_t id = 0;
    std::string serialNumber;
    std::vector<std::string> channelNames;
};

struct BridgeDescriptions {
    std::string server;  // the name of the server in the topics
    std::vector<BodyDescription> rigidBodies;
    std::vector<SkeletonDescription> skeletons;
    std::vector<ForcePlateDescription> forcePlates;

    // A null list gives none.
    static BridgeDescriptions From(const sDataDescriptions* list, std::string server);
};

}  // namespace VortanBridge
