// A descriptor that a waiting poll watches besides its sockets, so that a stop request ends
// the wait at once rather than at its time-out.
#pragma once

namespace VortanThreads {

class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // -1 when none could be made: the waits then run to their time-outs.
    int Descriptor() const { return mDescriptor; }
    void Signal();
    void Reset();

private:
    int mDescriptor;
};

}  // namespace VortanThreads
