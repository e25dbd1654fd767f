// The unicast variant of the core: the server sends everything, frames included, to the
// command socket, and expects a keep-alive from the client every second.
#pragma once

#include <memory>

#include "core/ClientCore.h"
#include "threads/PeriodicThread.h"

class UnicastClientCore : public ClientCore {
public:
    static std::unique_ptr<UnicastClientCore> Create();
    // Runs this class's Exit, so that destruction through the base type stops the
    // keep-alive thread before its record goes.
    ~UnicastClientCore() override;

    ErrorCode Initialize(const sVortanClientConnectParams& params) override;
    ErrorCode Exit() override;
    bool Internal_IsMulticast() const override;

    bool KeepAliveRunning() const { return mKeepAliveTimer.Running(); }

protected:
    UnicastClientCore() = default;

    // What the one listener of this mode runs for each datagram: answers and the frame
    // stream alike.
    void UnicastHostListenThread_Func();
    // One keep-alive; always goes on.
    bool UnicastKeepaliveThread_Func(const sPacket& keepAlive);

    VortanThreads::PeriodicThread mKeepAliveTimer;
};
