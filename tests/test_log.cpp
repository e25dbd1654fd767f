// Log routing and version.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "VortanCAPI.h"
#include "log/Log.h"

namespace {

// Checks how log lines travel from the library's two logging calls to the registered callback, and
// which bytes the version call writes. Tests that expect output install a LogCapture and then read
// the lines back by text, level or count. The flood test adds a limit object, and repeated
// warnings and errors are held back only while it is in scope.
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
    // 3000 characters go in and exactly 2046 arrive, with no newline or mark added at the cut.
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

// What a listener logs about the datagrams it reads: warnings and errors of one kind a few at
// once, then one a second with the count of those not shown; anything else as it comes.
TEST(LogFloodLimit, ShowsABurstThenOneLineASecondWithTheCountHidden) {
    LogCapture log;
    {
        const VortanHelper::LogFloodLimit limit;
        for (int i = 0; i < 100; ++i) {
            VortanHelper::LogMessage(Verbosity_Warning, "bad datagram %d", i);
            VortanHelper::LogText(Verbosity_Error, "refused");
            VortanHelper::LogMessage(Verbosity_Debug, "ignored %d", i);
        }
        {
            // Lines logged while this object lives are not held back: 10 of the 100 "refused"
            // lines above pass and all 20 of these do, which makes the 30 checked below.
            const VortanHelper::LogFloodLimit::ApplicationCode application;
            for (int i = 0; i < 20; ++i) VortanHelper::LogText(Verbosity_Error, "refused");
        }
        EXPECT_EQ(log.Count("bad datagram"), 10u);
        EXPECT_EQ(log.Count("refused"), 30u);
        EXPECT_EQ(log.Count("ignored"), 100u);
        EXPECT_TRUE(log.Has("bad datagram 9", Verbosity_Warning));
        EXPECT_FALSE(log.Has("bad datagram 10"));

        // Waiting past one second lets the next warning through. 100 lines were logged and 10
        // shown, so a count of 90 comes first; the line numbered 101 falls in the same second and
        // stays hidden.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        log.Clear();
        VortanHelper::LogMessage(Verbosity_Warning, "bad datagram %d", 100);
        VortanHelper::LogMessage(Verbosity_Warning, "bad datagram %d", 101);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "[Client] 90 more lines like the next one were not shown.");
        EXPECT_EQ(lines[0].level, Verbosity_Warning);
        EXPECT_EQ(lines[1].text, "bad datagram 100");
    }
    // Outside a limit every line is shown.
    log.Clear();
    for (int i = 0; i < 50; ++i) VortanHelper::LogMessage(Verbosity_Warning, "bad datagram %d", i);
    EXPECT_EQ(log.Count("bad datagram"), 50u);
}

TEST(Version, WritesExactlyFourBytes) {
    // The 9 on each side of the four version bytes would change if the call wrote outside them.
    unsigned char bytes[6] = {9, 9, 9, 9, 9, 9};
    Vortan_GetVersion(bytes + 1);
    const unsigned char expected[6] = {9, 4, 1, 0, 0, 9};
    EXPECT_EQ(0, memcmp(bytes, expected, sizeof(bytes)));
}

}  // namespace
