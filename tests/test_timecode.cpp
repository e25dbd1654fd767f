// Timecode and identifier decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VortanCAPI.h"
#include "VortanHelper.h"

namespace {

// Checks how two 32-bit words become timecode fields and text, and how a combined identifier
// splits into two 16-bit halves. The cases call both VortanHelper and the Vortan_ C functions, so
// the two entry points are held to the same rules. Buffers and outputs are filled beforehand with
// values that no correct result leaves behind, which exposes a write that is missing or not
// allowed.
TEST(Timecode, DecodesOneByteFieldsAndSignedSubframe) {
    struct Case {
        const char* name;
        uint32_t timecode, subframe;
        int hours, minutes, seconds, frames, sub;
    } cases[] = {
        {"bytes 1 2 3 4", 0x01020304u, 5, 1, 2, 3, 4, 5},
        {"all bits", 0xFFFFFFFFu, 0, 255, 255, 255, 255, 0},
        {"subframe all bits", 0, 0xFFFFFFFFu, 0, 0, 0, 0, -1},
    };
    for (const Case& c : cases) {
        // No case expects -9, so an output that is never written fails its comparison.
        int h = -9, m = -9, s = -9, f = -9, sub = -9;
        EXPECT_TRUE(VortanHelper::DecodeTimecode(c.timecode, c.subframe, &h, &m, &s, &f, &sub)) << c.name;
        EXPECT_EQ(h, c.hours) << c.name;
        EXPECT_EQ(m, c.minutes) << c.name;
        EXPECT_EQ(s, c.seconds) << c.name;
        EXPECT_EQ(f, c.frames) << c.name;
        EXPECT_EQ(sub, c.sub) << c.name;
    }
}

TEST(Timecode, NullOutputsAreSkipped) {
    EXPECT_TRUE(VortanHelper::DecodeTimecode(0x01020304u, 5, nullptr, nullptr, nullptr, nullptr, nullptr));
    int frames = 0;
    // Skipping the null outputs must not shift the remaining one: frames is the lowest byte of
    // 0x01020304, so 4.
    EXPECT_EQ(Vortan_DecodeTimecode(0x01020304u, 5, nullptr, nullptr, nullptr, &frames, nullptr), ErrorCode_OK);
    EXPECT_EQ(frames, 4);
}

TEST(Timecode, StringifyFitsOrCuts) {
    struct Case {
        const char* name;
        uint32_t timecode, subframe;
        // The size includes the terminator: "01:02:03:04.5" has 13 characters and needs 14, so
        // with 13 the last digit is lost and the call reports an error.
        int bufferSize;
        ErrorCode result;
        const char* text;
    } cases[] = {
        {"fits in 14", 0x01020304u, 5, 14, ErrorCode_OK, "01:02:03:04.5"},
        {"cut in 13", 0x01020304u, 5, 13, ErrorCode_InvalidArgument, "01:02:03:04."},
        {"three digits", 0xFFFFFFFFu, 0xFFFFFFFFu, 28, ErrorCode_OK, "255:255:255:255.-1"},
        {"longest text in 28", 0xFFFFFFFFu, 0x80000000u, 28, ErrorCode_OK, "255:255:255:255.-2147483648"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        // With no zero byte in the fill, the text comparison depends on the function writing its
        // own terminator.
        std::memset(buffer, 'z', sizeof(buffer));
        EXPECT_EQ(Vortan_TimecodeStringify(c.timecode, c.subframe, buffer, c.bufferSize), c.result) << c.name;
        EXPECT_STREQ(buffer, c.text) << c.name;
    }
}

TEST(Timecode, StringifyRefusesEmptyAndNegativeBuffersWithoutWriting) {
    char buffer[4] = {'z', 'z', 'z', 'z'};
    EXPECT_EQ(VortanHelper::TimecodeStringify(1, 1, buffer, 0), ErrorCode_InvalidArgument);
    EXPECT_EQ(VortanHelper::TimecodeStringify(1, 1, buffer, -1), ErrorCode_InvalidArgument);
    EXPECT_EQ(std::string(buffer, 4), "zzzz");
}

TEST(DecodeID, SplitsEntityAndMember) {
    struct Case {
        // The upper half is signed and the lower is not, so -1 gives -1 and 65535.
        int combined, entity, member;
    } cases[] = {{3 * 65536 + 7, 3, 7}, {-1, -1, 65535}, {32767 * 65536, 32767, 0}};
    for (const Case& c : cases) {
        int entity = 0, member = 0;
        Vortan_DecodeID(c.combined, &entity, &member);
        EXPECT_EQ(entity, c.entity) << c.combined;
        EXPECT_EQ(member, c.member) << c.combined;
    }
    int member = 0;
    VortanHelper::DecodeID(5 * 65536 + 2, nullptr, &member);
    EXPECT_EQ(member, 2);
}

}  // namespace
