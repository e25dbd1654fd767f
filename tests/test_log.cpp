// Log routing and version.
#include <gtest/gtest.h>

#include <string>

#include "LogCapture.h"
#include "VortanCAPI.h"
#include "VortanLog.h"

namespace {

TEST(Log, DeliversLevelAndTextUnchanged) {
    LogCapture log;
    VortanHelper::LogMessage(Verbosity_Warning, "value %d of %s\n", 7, "x");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Verbosity_Warning);
    EXPECT_EQ(lines[0].text, "value 7 of x\n");
}

TEST(Log, LongMessageIsCutTo2046Characters) {
    LogCapture log;
    const std::string long_text(3000, 'a');
    VortanHelper::LogMessage(Verbosity_Info, "%s", long_text.c_str());
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].text, std::string(2046, 'a'));
}

TEST(Log, NullCallbackStopsDelivery) {
    LogCapture log;
    VortanHelper::LogMessage(Verbosity_Error, "first");
    Vortan_SetLogCallback(nullptr);
    VortanHelper::LogMessage(Verbosity_Error, "second");
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(VortanHelper::SetErrorMsgHandlerFunc(nullptr), ErrorCode_OK);
}

TEST(Log, NoCallbackDropsSilently) {
    Vortan_SetLogCallback(nullptr);
    VortanHelper::LogMessage(Verbosity_Error, "nobody listens %d", 1);
}

TEST(Version, WritesExactlyFourBytes) {
    unsigned char bytes[6] = {9, 9, 9, 9, 9, 9};
    Vortan_GetVersion(bytes + 1);
    const unsigned char expected[6] = {9, 4, 1, 0, 0, 9};
    EXPECT_EQ(0, memcmp(bytes, expected, sizeof(bytes)));
}

}  // namespace
