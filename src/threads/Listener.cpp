/*
 * Start builds the poll set and moves it, with the callbacks, into a new thread that polls and
 * dispatches until mStop is set. The wake descriptor sits last in the set, so Stop can end a wait
 * early. The callbacks run one after another on that thread, so a slow one also delays the join in
 * Stop.
 */
#include "threads/Listener.h"

#include <poll.h>

#include <cerrno>
#include <exception>

#include "log/Log.h"
#include "net/Sockets.h"
#include "threads/StartThread.h"

namespace VortanThreads {

bool Listener::Start(Loop loop) {
    Stop();
    mStop = false;
    // Read here because `loop` is moved from in the StartThread call below.
    const char* owner = loop.owner;
    std::vector<pollfd> watched;
    try {
        for (const int socket : loop.sockets) watched.push_back({socket, POLLIN, 0});
        watched.push_back({mWake.Descriptor(), POLLIN, 0});
    } catch (const std::exception& error) {
        ReportThreadStartFailure(owner, error);
        return false;
    }
    return StartThread(mThread, owner,
                       [this, loop = std::move(loop), watched = std::move(watched)]() mutable { Run(loop, watched); });
}

void Listener::Stop() {
    if (!mThread.joinable()) return;
    // Set before the signal, so that the woken thread finds it and leaves the loop.
    mStop = true;
    mWake.Signal();
    mThread.join();
    mWake.Reset();
}

void Listener::Run(const Loop& loop, std::vector<pollfd>& watched) {
    // What a listener reads is untrusted: the lines it causes are limited, against floods.
    const VortanHelper::LogFloodLimit datagramFlood;
    if (loop.begin) loop.begin();
    const size_t sockets = loop.sockets.size();
    while (!mStop) {
        const int ready = poll(watched.data(), watched.size(), static_cast<int>(loop.wait.count()));
        if (ready < 0 && errno != EINTR) VortanHelper::ProcessSocketError();
        // The index stops short of the wake descriptor, and ready > 0 keeps revents from being
        // used after a failed poll.
        for (size_t i = 0; ready > 0 && i < sockets && !mStop; ++i) {
            // A pending error makes a socket readable too: the read reports and clears it.
            if (watched[i].revents & (POLLIN | POLLERR)) loop.readable(i);
        }
        if (loop.pass && !mStop) loop.pass();
    }
}

}  // namespace VortanThreads
