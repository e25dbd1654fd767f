/*
 * Runs one blocking reverse lookup at a time on its own thread and hands a found name to a
 * callback. The atomic flag tells whether a lookup is in progress, while the thread object stays
 * joinable after its work until it is joined, by the next Start at the latest or by the
 * destructor.
 */
#include "core/HostNameLookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "log/Log.h"
#include "net/Datagram.h"
#include "threads/StartThread.h"

void HostNameLookup::Start(std::array<uint8_t, 4> address, std::function<void()> begin,
                           std::function<void(const char* hostName)> found) {
    // The exchange tests and claims in one step, so of two simultaneous callers one returns
    // without touching the thread object.
    if (mHostNameLookupRunning.exchange(true)) return;
    // The last lookup has ended: its thread is only joined here.
    Join();
    const bool started = VortanThreads::StartThread(
        mHostNameThread, "[Client]", [this, address, begin = std::move(begin), found = std::move(found)] {
            if (begin) begin();
            char hostName[256];
            if (GetHostByAddr(address.data(), hostName) == ErrorCode_OK) found(hostName);
            // Cleared after `found` has returned, so the Join in a later Start has almost nothing
            // left to wait for.
            mHostNameLookupRunning = false;
        });
    if (!started) mHostNameLookupRunning = false;
}

void HostNameLookup::Join() {
    if (mHostNameThread.joinable()) mHostNameThread.join();
}

ErrorCode HostNameLookup::GetHostByAddr(const uint8_t address[4], char hostName[256]) {
    sockaddr_in host{};
    host.sin_family = AF_INET;
    std::memcpy(&host.sin_addr, address, sizeof(host.sin_addr));
    // Unlike the classic reverse lookup, this one keeps no state shared between threads.
    const int result =
        getnameinfo(reinterpret_cast<const sockaddr*>(&host), sizeof(host), hostName, 256, nullptr, 0, NI_NAMEREQD);
    // NI_NAMEREQD makes an address without a name fail here instead of coming back as numeric
    // text.
    if (result != 0) {
        VortanHelper::LogMessage(Verbosity_Debug, "[Client] gethostbyaddr failed for %s (%d).",
                                 VortanNet::ToDotted(host.sin_addr).text, result);
        return ErrorCode_Network;
    }
    return ErrorCode_OK;
}
