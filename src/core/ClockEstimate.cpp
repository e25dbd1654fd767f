#include "core/ClockEstimate.h"

#include <algorithm>
#include <ctime>

#include "log/Log.h"
#include "wire/MessageCodec.h"

uint64_t ClockEstimate::Timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec));
}

void ClockEstimate::NoteEchoRequest(uint64_t sent) {
    std::lock_guard<std::recursive_mutex> lock(mClockMutex);
    mEchoesSent[mNextEchoSlot] = sent;
    mNextEchoSlot = (mNextEchoSlot + 1) % mEchoesSent.size();
}

bool ClockEstimate::ProcessRoundTripResponse(const sPacket& responsePacket, uint64_t now, uint64_t hostFrequency) {
    VortanWire::EchoResponse echo;
    // Any other payload length holds no pair of stamps.
    if (!VortanWire::ReadEchoResponse(responsePacket, echo)) return false;

    std::lock_guard<std::recursive_mutex> lock(mClockMutex);
    // A forged or replayed response must not move the estimate.
    const auto asked = std::find(mEchoesSent.begin(), mEchoesSent.end(), echo.clientRequestTimestamp);
    if (echo.clientRequestTimestamp == 0 || asked == mEchoesSent.end()) {
        VortanHelper::LogMessage(Verbosity_Debug, "[Client] Ignoring an echo response that answers no recent request.");
        return false;
    }
    *asked = 0;
    const int64_t roundTrip = static_cast<int64_t>(now - echo.clientRequestTimestamp);
    const int64_t kept = static_cast<int64_t>(mSyncResponseTime - mSyncRequestTime);
    if (roundTrip < kept || kept == 0) {
        mSyncRequestTime = echo.clientRequestTimestamp;
        mSyncResponseTime = now;
        mSyncHostTime = echo.hostReceivedTimestamp;
        return true;
    }
    const uint64_t echoRate = static_cast<uint64_t>(mEchoRate);
    const uint64_t hostPart = hostFrequency / 20000 / echoRate / 4;
    const uint64_t localPart = kClientClockFrequency / 20000 / echoRate / 4;
    const uint64_t widening = hostFrequency / kClientClockFrequency * hostPart + localPart;
    mSyncRequestTime -= widening;
    mSyncResponseTime += widening;
    return true;
}

double ClockEstimate::SecondsSinceHostTimestamp(uint64_t hostTimestamp, uint64_t now, uint64_t hostFrequency) const {
    std::lock_guard<std::recursive_mutex> lock(mClockMutex);
    // Without the server's clock rate its ticks cannot become seconds.
    if (mSyncRequestTime == 0 || mSyncResponseTime == 0 || mSyncHostTime == 0 || hostFrequency == 0) {
        return kNoClockEstimate;
    }
    // The server read mSyncHostTime halfway through the kept round trip. Halved as a signed
    // span: a kept round trip that ran backwards (a clock stepped back) must not wrap into a
    // midpoint centuries away.
    const uint64_t midpoint =
        mSyncRequestTime + static_cast<uint64_t>(static_cast<int64_t>(mSyncResponseTime - mSyncRequestTime) / 2);
    const double local =
        static_cast<double>(static_cast<int64_t>(now - midpoint)) / static_cast<double>(kClientClockFrequency);
    const double host =
        static_cast<double>(static_cast<int64_t>(hostTimestamp - mSyncHostTime)) / static_cast<double>(hostFrequency);
    return local - host;
}

ClockEstimate::RoundTrip ClockEstimate::Kept() const {
    std::lock_guard<std::recursive_mutex> lock(mClockMutex);
    return {mSyncRequestTime, mSyncResponseTime, mSyncHostTime};
}
