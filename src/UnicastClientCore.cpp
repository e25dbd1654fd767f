#include "UnicastClientCore.h"

std::unique_ptr<UnicastClientCore> UnicastClientCore::Create() {
    return std::unique_ptr<UnicastClientCore>(new UnicastClientCore());
}

UnicastClientCore::~UnicastClientCore() { UnicastClientCore::Exit(); }

ErrorCode UnicastClientCore::Exit() {
    // The senders stop before the shared part closes the socket they send on.
    StopAndJoin(mKeepAliveThread, mStopKeepAlive);
    StopAndJoin(mRoundTripThread, mStopRoundTrip);
    return ClientCore::Exit();
}

bool UnicastClientCore::Internal_IsMulticast() const { return false; }
