// The viewer's web server: serves the page's files and, on /stream, a WebSocket per browser
// that carries the server's information, the stream's health four times a second and the
// newest frame at a capped rate. Each browser gets the newest message of each kind as soon as
// it has taken the one before, so a slow or stuck browser delays nobody else, and nothing
// queues up for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "FrameFeed.h"
#include "PageFiles.h"
#include "StreamHealth.h"

class ViewerServer {
public:
    // The path of the stream.
    static constexpr const char* kStreamPath = "/stream";

    // `page`, `feed` and `health` must outlive the server; `maxRate` is in frames per second.
    ViewerServer(const PageFiles& page, FrameFeed& feed, const StreamHealth& health, double maxRate);
    ~ViewerServer();
    ViewerServer(const ViewerServer&) = delete;
    ViewerServer& operator=(const ViewerServer&) = delete;

    // Listens on the IPv4 address and port (0: the system picks) and serves on a thread of
    // its own. Throws std::runtime_error when it cannot listen there.
    void Start(const std::string& address, uint16_t port);
    uint16_t Port() const { return mPort; }

    // What every browser is told of the server on connecting; sent to those connected now.
    // Callable from any thread.
    void SetServerMessage(std::string message);

    // True once after a browser asked for the descriptions again.
    bool TakeDescriptionRequest() { return mDescriptionsWanted.exchange(false); }

    // Closes every connection and joins the thread; also done by the destructor.
    void Stop();

private:
    class Impl;
    std::atomic<bool> mDescriptionsWanted{false};
    uint16_t mPort = 0;
    std::unique_ptr<Impl> mImpl;
};
