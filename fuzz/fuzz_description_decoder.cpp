// Feeds arbitrary payloads of any protocol version to the description decoder.
#include <cstddef>
#include <cstdint>

#include "FuzzInput.h"
#include "VortanHelper.h"
#include "wire/DescriptionDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // VersionOf reads both prefix bytes, and the size subtraction below would wrap around for
    // shorter input.
    if (size < VortanFuzz::kPrefixBytes) return 0;
    // Bytes 7 and 12, for example, give version 4.2.
    const VortanWire::ProtocolVersion version = VortanFuzz::VersionOf(data);
    sDataDescriptions* list = VortanWire::DecodeDataDescriptions(
        data + VortanFuzz::kPrefixBytes, static_cast<int>(size - VortanFuzz::kPrefixBytes), version);
    // Each run owns its list; without this release memory would grow with every input.
    VortanHelper::FreeDescriptions(list);
    return 0;
}
