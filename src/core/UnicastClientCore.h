// The unicast variant of the core: the server sends everything, frames included, to the
// command socket, and expects a keep-alive from the client every second.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "core/ClientCore.h"

class UnicastClientCore : public ClientCore {
public:
    static std::unique_ptr<UnicastClientCore> Create();
    // Runs this class's Exit, so that destruction through the base type stops the
    // keep-alive thread before its record goes.
    ~UnicastClientCore() override;

    ErrorCode Initialize(const sVortanClientConnectParams& params) override;
    ErrorCode Exit() override;
    bool Internal_IsMulticast() const override;

protected:
    UnicastClientCore() = default;

    // The one listener of this mode: answers and the frame stream alike.
    void UnicastHostListenThread_Func();
    void UnicastKeepaliveThread_Func();

    std::thread mKeepAliveThread;
    std::atomic<bool> mStopKeepAlive{false};
};
