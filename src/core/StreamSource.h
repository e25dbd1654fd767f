// The one sender that a stream's frames are taken from.
#pragma once

#include <chrono>
#include <cstdint>

// The first frame fixes the source port; frames from other ports of the server's host are
// refused, unless the source has been silent for a second (a restarted server), when the next
// sender takes its place. A frame from the data port the server announced takes the place at
// once: a program that got its frame in first must not keep the server's stream out. Used by
// one listener thread only.
class StreamSource {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSilenceBeforeReplacing{1};

    // True when a frame from `port` belongs to the stream; `announced` is the server's data
    // port, or 0 when it told none. Both in network order.
    bool Admit(uint16_t port, uint16_t announced, Clock::time_point now) {
        const bool taken = port == mPort || mPort == 0 || now - mLastFrame >= kSilenceBeforeReplacing ||
                           (port == announced && announced != 0);
        if (!taken) return false;
        mPort = port;
        mLastFrame = now;
        return true;
    }
    // The source port (network order), or 0 before the first frame.
    uint16_t Port() const { return mPort; }

private:
    uint16_t mPort = 0;
    Clock::time_point mLastFrame{};
};
