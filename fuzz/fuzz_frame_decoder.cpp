// Feeds arbitrary payloads of any protocol version to the frame decoder.
#include <cstddef>
#include <cstdint>

#include "FuzzInput.h"
#include "wire/FrameDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < VortanFuzz::kPrefixBytes) return 0;
    // A frame record is large; like a client's, it is built once and decoded into again and
    // again. Its arrays are released after every input so that each run stands alone.
    static sFrameOfMocapData* const frame = new sFrameOfMocapData();
    VortanWire::DecodeFrame(data + VortanFuzz::kPrefixBytes, static_cast<int>(size - VortanFuzz::kPrefixBytes),
                            VortanFuzz::VersionOf(data), frame);
    VortanWire::ReleaseFrameArrays(frame);
    return 0;
}
