// Writes the fuzzers' seed corpus: for every protocol version of the test kit the sample frame
// and the sample descriptions with one of a type no server sends yet, each behind its version
// prefix.
// Usage: make_seeds DIRECTORY (creates DIRECTORY/frame and DIRECTORY/description).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "ProtocolVersions.h"
#include "SampleScene.h"

namespace {

using namespace VortanProtocol;

bool WriteSeed(const std::filesystem::path& path, Version version, const std::vector<uint8_t>& payload) {
    uint8_t prefix[VortanFuzz::kPrefixBytes];
    VortanFuzz::WritePrefix(version, prefix);
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(prefix), sizeof(prefix));
    file.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::filesystem::path frames = std::filesystem::path(argv[1]) / "frame";
    const std::filesystem::path descriptions = std::filesystem::path(argv[1]) / "description";
    std::filesystem::create_directories(frames);
    std::filesystem::create_directories(descriptions);

    Frame frame = TestKit::SampleFrame();
    std::vector<Description> list = TestKit::SampleDescriptions();
    list.push_back(UnknownDescription{9, {1, 2, 3, 4}});
    bool written = true;
    for (const Version version : TestKit::kProtocolVersions) {
        const std::string name = TestKit::VersionName(version);
        frame.corruptSectionSizes = false;
        written &= WriteSeed(frames / name, version, WriteFrame(frame, version));
        if (version.From(4, 1)) {
            frame.corruptSectionSizes = true;
            written &= WriteSeed(frames / (name + "-wrong-sizes"), version, WriteFrame(frame, version));
        }
        written &= WriteSeed(descriptions / name, version, WriteDescriptions(list, version));
    }
    if (!written) {
        std::fprintf(stderr, "%s: cannot write the seeds\n", argv[0]);
        return 1;
    }
    return 0;
}
