// The reverse name lookup of the server's address, on a short-lived thread of its own.
// Nothing waits for the name: without the thread it simply stays unknown.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "VortanTypes.h"

class HostNameLookup {
public:
    HostNameLookup() = default;
    ~HostNameLookup() { Join(); }
    HostNameLookup(const HostNameLookup&) = delete;
    HostNameLookup& operator=(const HostNameLookup&) = delete;

    // Looks `address` up on a new thread, which runs `begin` first and then `found` with the
    // name, unless a lookup runs already: it is of the same host, since server information is
    // taken from one only. Never waits for a running lookup, which can take as long as the
    // resolver's time-out.
    void Start(std::array<uint8_t, 4> address, std::function<void()> begin,
               std::function<void(const char* hostName)> found);
    // Waits for the last lookup to end.
    void Join();
    bool Running() const { return mHostNameThread.joinable(); }

    // One blocking reverse lookup; logs a failure at Debug.
    static ErrorCode GetHostByAddr(const uint8_t address[4], char hostName[256]);

private:
    std::thread mHostNameThread;
    std::atomic<bool> mHostNameLookupRunning{false};
};
