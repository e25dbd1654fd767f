// Disconnects a client when it leaves scope, so that no frame reaches what its callback fed
// once that is gone, on every path out, thrown ones included.
#pragma once

#include <Vortan.h>

class Disconnecting {
public:
    explicit Disconnecting(VortanClient& client) : mClient(client) {}
    ~Disconnecting() { mClient.Disconnect(); }
    Disconnecting(const Disconnecting&) = delete;
    Disconnecting& operator=(const Disconnecting&) = delete;

private:
    VortanClient& mClient;
};
