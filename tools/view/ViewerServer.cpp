/*
 * Serves the page over HTTP and sends JSON messages over WebSockets, all on one io_context run by
 * one thread. Accepted connections become HttpSessions, which answer from the page's files or hand
 * their socket to a StreamSession; two timers build the frame and health texts and pass them
 * through the Hub to the open streams. The Hub and the sessions have no locks, because once the
 * thread runs they are touched just by its handlers. Calls from other threads must therefore post
 * their work, as SetServerMessage and Stop do.
 */
#include "ViewerServer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "Messages.h"
#include "WebNames.h"
#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using Message = std::shared_ptr<const std::string>;

// Limits on what a browser, or anything else that connects, can make the server hold.
constexpr size_t kMaxConnections = 256;  // HTTP connections; a browser opens a few
constexpr size_t kMaxStreams = 64;
constexpr uint32_t kHeaderLimit = 8192;
// The one message the page sends, {"type":"describe"}, takes 19 bytes.
constexpr size_t kMessageLimit = 1024;  // of a message from the page
// Applies to reading a request, which includes the idle wait for the next one, to writing a
// response, and to the WebSocket handshake.
constexpr std::chrono::seconds kRequestTimeout{10};
// A WebSocket that takes nothing for this long is pinged after half of it and closed
// without an answer: a stuck browser is let go.
constexpr std::chrono::seconds kStreamIdleTimeout{20};
constexpr std::chrono::milliseconds kHealthPeriod{250};
constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr const char* kServerName = "vortan view";

// The browsers' streams and the connection count, touched only on the server's thread.
struct Hub;

// One browser's stream. The newest message of each kind waits while one is being written:
// a new one replaces it.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
public:
    // The order is the order of sending: WriteNext takes the first kind that waits, so a frame
    // goes after a server or health message. kKinds is the size of the array.
    enum Kind { kServer, kHealth, kFrame, kKinds };

    StreamSession(tcp::socket&& socket, Hub& hub, std::atomic<bool>& descriptionsWanted)
        : mSocket(std::move(socket)), mHub(hub), mDescriptionsWanted(descriptionsWanted) {}
    ~StreamSession();

    void Accept(http::request<http::empty_body> request);
    void Send(Kind kind, const Message& message);
    void Close();

private:
    void WriteNext();
    void Read();
    void OnMessage();
    void Refuse(websocket::close_code code);

    websocket::stream<beast::tcp_stream> mSocket;
    Hub& mHub;
    std::atomic<bool>& mDescriptionsWanted;
    http::request<http::empty_body> mUpgrade;
    beast::flat_buffer mIncoming;
    // One slot per kind bounds what a slow browser can hold: three waiting messages and the one
    // being written. The texts are shared between the streams, not copied.
    std::array<Message, kKinds> mWaiting;
    // Set exactly while a write is under way. It keeps the text alive for that write and stops a
    // second one from starting, since a WebSocket stream allows one at a time.
    Message mWriting;
    // True from the finished handshake until a read or write fails.
    bool mOpen = false;
    // Once set, new messages are dropped and the close goes out as the next write.
    std::optional<websocket::close_code> mClosing;
};

struct Hub {
    // Not owners: a session is kept alive by the handlers of its pending operations and takes
    // itself out in its destructor.
    std::set<StreamSession*> streams;
    size_t connections = 0;
    Message serverMessage;

    void Send(StreamSession::Kind kind, const Message& message) {
        // Send merely starts a write, and its handler runs later from the io_context, so no
        // session leaves the set during this loop.
        for (StreamSession* stream : streams) stream->Send(kind, message);
    }
};

// A session whose handshake failed was never inserted; erasing it does nothing.
StreamSession::~StreamSession() { mHub.streams.erase(this); }

void StreamSession::Accept(http::request<http::empty_body> request) {
    mUpgrade = std::move(request);
    beast::get_lowest_layer(mSocket).expires_never();  // the WebSocket keeps its own time
    websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeout.handshake_timeout = kRequestTimeout;
    timeout.idle_timeout = kStreamIdleTimeout;
    timeout.keep_alive_pings = true;
    mSocket.set_option(timeout);
    mSocket.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, kServerName); }));
    mSocket.read_message_max(kMessageLimit);
    // The handler holds the session's reference from here on. If the handshake fails, it returns
    // without starting anything and the session goes.
    mSocket.async_accept(mUpgrade, [self = shared_from_this()](beast::error_code error) {
        if (error) return;
        self->mOpen = true;
        // Joins the hub after the handshake, so that nothing is written to a stream that is not
        // open yet.
        self->mHub.streams.insert(self.get());
        // This message is otherwise sent just when it changes, so a newcomer gets the current one
        // at once; health and frames reach it with the next timer.
        if (self->mHub.serverMessage) self->Send(kServer, self->mHub.serverMessage);
        self->Read();
    });
}

void StreamSession::Send(Kind kind, const Message& message) {
    if (!mOpen || mClosing) return;
    mWaiting[kind] = message;
    // If a write is under way, its handler picks the message up. With frame 1 being written,
    // frames 2 and 3 arrive: 3 replaces 2 and goes next.
    if (!mWriting) WriteNext();
}

void StreamSession::WriteNext() {
    // Tested before the waiting messages, so a refusal takes the next turn.
    if (mClosing) {
        mSocket.async_close(*mClosing, [self = shared_from_this()](beast::error_code) {});
        return;
    }
    const auto next = std::find_if(mWaiting.begin(), mWaiting.end(), [](const Message& m) { return m != nullptr; });
    if (next == mWaiting.end()) return;
    mWriting = std::move(*next);
    next->reset();
    mSocket.text(true);
    // The buffer merely points into *mWriting, which must stay unchanged until the handler runs.
    mSocket.async_write(asio::buffer(*mWriting), [self = shared_from_this()](beast::error_code error, size_t) {
        // Cleared before WriteNext and on failure alike, as it is what marks a write under way.
        self->mWriting.reset();
        if (error) {
            self->mOpen = false;
            return;
        }
        self->WriteNext();
    });
}

// A read must be pending even for a page that stays silent: Beast handles pongs and the browser's
// close within it. OnMessage starts the next one, so there is one at a time.
void StreamSession::Read() {
    mSocket.async_read(mIncoming, [self = shared_from_this()](beast::error_code error, size_t) {
        // A message over the limit has already been answered with a close by the stream.
        if (error) {
            self->mOpen = false;
            return;
        }
        self->OnMessage();
    });
}

// The page sends only {"type":"describe"}, to have the descriptions fetched again.
void StreamSession::OnMessage() {
    if (!mSocket.got_text()) return Refuse(websocket::close_code::unknown_data);
    const auto data = mIncoming.cdata();
    const auto* begin = static_cast<const char*>(data.data());
    // With exceptions switched off, bad JSON gives a discarded value, which the is_object test
    // below turns away.
    const nlohmann::json message = nlohmann::json::parse(begin, begin + data.size(), nullptr, false);
    // The next read appends to this buffer, so the message has to be removed; the parsed value
    // does not point into it.
    mIncoming.clear();
    // The size test refuses extra keys, so {"type":"describe","x":1} closes the stream as well.
    if (!message.is_object() || message.size() != 1 || !message.contains("type") || message.at("type") != "describe") {
        return Refuse(websocket::close_code::policy_error);
    }
    // A flag, not a queue: wishes from several browsers before it is taken count as one.
    mDescriptionsWanted = true;
    Read();
}

// Closes with `code` once the message being written, if any, is out.
void StreamSession::Refuse(websocket::close_code code) {
    // Set first, so that Send drops whatever comes from now on. No further read is started after a
    // refusal.
    mClosing = code;
    mWaiting.fill(nullptr);
    if (!mWriting) WriteNext();
}

// Closes the TCP socket with no closing handshake; pending operations end with an error and let go
// of the session.
void StreamSession::Close() { beast::get_lowest_layer(mSocket).socket().close(); }

// Every HTTP answer: its body points into the page's files or at static text.
using Response = http::response<http::span_body<const char>>;

// One HTTP connection: requests one at a time, until it upgrades to a stream or closes.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, Hub& hub, const PageFiles& page, std::atomic<bool>& descriptionsWanted)
        : mStream(std::move(socket)), mHub(hub), mPage(page), mDescriptionsWanted(descriptionsWanted) {
        // Counts HTTP connections alone. After an upgrade this session goes and gives its place
        // back, and the stream is limited through the hub's set.
        ++mHub.connections;
    }
    ~HttpSession() { --mHub.connections; }

    void Read();

private:
    void OnRequest(beast::error_code error);
    void Upgrade();
    Response Answer(const http::request<http::empty_body>& request) const;
    void Write(Response response);

    beast::tcp_stream mStream;
    Hub& mHub;
    const PageFiles& mPage;
    std::atomic<bool>& mDescriptionsWanted;
    // Kept from request to request, as it may already hold the start of the next one.
    beast::flat_buffer mBuffer;
    // A parser serves one message, so Read builds a new one for every request.
    std::optional<http::request_parser<http::empty_body>> mParser;
    // A member because the asynchronous write refers to it until its handler runs.
    Response mResponse;
};

// A response with the status's own reason as its text; static, as the body only points to it.
Response Plain(http::status status, unsigned version) {
    Response response{status, version};
    const beast::string_view reason = http::obsolete_reason(status);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = {reason.data(), reason.size()};
    // Each such answer ends the connection; after a parse error the position in the input is no
    // longer known.
    response.keep_alive(false);
    return response;
}

void HttpSession::Read() {
    mParser.emplace();
    mParser->header_limit(kHeaderLimit);
    // Starts anew for each request, so a kept-alive connection that asks for nothing is dropped
    // after this time too.
    mStream.expires_after(kRequestTimeout);
    http::async_read(mStream, mBuffer, *mParser,
                     [self = shared_from_this()](beast::error_code error, size_t) { self->OnRequest(error); });
}

void HttpSession::OnRequest(beast::error_code error) {
    if (error == http::error::end_of_stream || error == beast::error::timeout || error == asio::error::eof ||
        error == asio::error::operation_aborted || error == asio::error::connection_reset) {
        return;  // the other side left, or said nothing in time
    }
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
        // No complete request can be relied on here, so the version is given by hand: 11 is
        // Beast's number for HTTP/1.1.
        return Write(Plain(http::status::request_header_fields_too_large, 11));
    }
    // The parser's body type is empty_body, so a request that brings a body ends here.
    if (error == http::error::unexpected_body || error == http::error::body_limit) {
        return Write(Plain(http::status::payload_too_large, 11));
    }
    if (error) return Write(Plain(http::status::bad_request, 11));
    const http::request<http::empty_body>& request = mParser->get();
    // Both conditions are needed: a plain GET of the stream's path gets "upgrade required" from
    // Answer, and an upgrade on another path is answered like a request for a file.
    if (websocket::is_upgrade(request) && request.target() == ViewerServer::kStreamPath) return Upgrade();
    Write(Answer(request));
}

// A stream for the page served here; a page from elsewhere (its Origin says so) is refused.
void HttpSession::Upgrade() {
    const http::request<http::empty_body>& request = mParser->get();
    const beast::string_view origin = request[http::field::origin];
    if (!origin.empty() && origin != "http://" + std::string(request[http::field::host])) {
        return Write(Plain(http::status::forbidden, request.version()));
    }
    if (mHub.streams.size() >= kMaxStreams) return Write(Plain(http::status::service_unavailable, request.version()));
    // The socket moves to the stream, so nothing may use mStream afterwards. No new operation is
    // started on this session, and it goes when the current handler ends.
    const auto stream = std::make_shared<StreamSession>(mStream.release_socket(), mHub, mDescriptionsWanted);
    stream->Accept(mParser->release());
}

Response HttpSession::Answer(const http::request<http::empty_body>& request) const {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        Response response = Plain(http::status::method_not_allowed, request.version());
        response.set(http::field::allow, "GET, HEAD");
        return response;
    }
    const std::string target(request.target());
    if (target == ViewerServer::kStreamPath) return Plain(http::status::upgrade_required, request.version());
    const PageFiles::File* file = nullptr;
    switch (mPage.Find(target, file)) {
        case PageFiles::Lookup::Refused:
            return Plain(http::status::forbidden, request.version());
        case PageFiles::Lookup::NotFound:
            return Plain(http::status::not_found, request.version());
        case PageFiles::Lookup::Found:
            break;
    }
    Response response{http::status::ok, request.version()};
    response.set(http::field::content_type, file->contentType);
    // The browser may keep a copy but must ask again before using it.
    response.set(http::field::cache_control, "no-cache");
    response.keep_alive(request.keep_alive());
    if (request.method() == http::verb::get) response.body() = {file->body.data(), file->body.size()};
    // Set by hand so that HEAD, which gets no body, still tells the file's size.
    response.content_length(file->body.size());
    return response;
}

void HttpSession::Write(Response response) {
    mResponse = std::move(response);
    mResponse.set(http::field::server, kServerName);
    mResponse.set("X-Content-Type-Options", "nosniff");
    mResponse.set("Referrer-Policy", "no-referrer");
    // prepare_payload derives the length from the body and would tell 0 for a HEAD answer, so a
    // length set by Answer is kept.
    if (mResponse.find(http::field::content_length) == mResponse.end()) mResponse.prepare_payload();
    mStream.expires_after(kRequestTimeout);
    http::async_write(mStream, mResponse, [self = shared_from_this()](beast::error_code error, size_t) {
        if (error || !self->mResponse.keep_alive()) {
            beast::error_code ignored;
            // Ends the sending side after the answer; the socket itself closes with the session
            // once this handler lets go of it.
            self->mStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        // The next request is read after the answer is out, since both use the one mResponse.
        self->Read();
    });
}

}  // namespace

class ViewerServer::Impl {
public:
    // `maxRate` must not be zero, as the period is its inverse: 60 frames per second give about
    // 16.7 ms.
    Impl(const PageFiles& page, FrameFeed& feed, const StreamHealth& health, double maxRate,
         std::atomic<bool>& descriptionsWanted)
        : mPage(page),
          mFeed(feed),
          mHealth(health),
          mDescriptionsWanted(descriptionsWanted),
          mFramePeriod(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / maxRate))),
          mAcceptor(mIo),
          mFrameTimer(mIo),
          mHealthTimer(mIo),
          mAcceptRetry(mIo) {}

    // Each step is skipped once one has failed, so the first error is the one reported. It runs on
    // the caller's thread, before Run, so the exception reaches whoever called Start.
    uint16_t Listen(const std::string& address, uint16_t port) {
        beast::error_code error;
        const tcp::endpoint endpoint(asio::ip::make_address_v4(address, error), port);
        if (!error) mAcceptor.open(endpoint.protocol(), error);
        // Lets a restarted viewer bind its port while old connections still linger in TIME_WAIT.
        if (!error) mAcceptor.set_option(asio::socket_base::reuse_address(true), error);
        if (!error) mAcceptor.bind(endpoint, error);
        if (!error) mAcceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                                     error.message());
        }
        // With port 0 the system has chosen by now, and this is where the real number is found.
        const tcp::endpoint bound = mAcceptor.local_endpoint(error);
        return bound.port();
    }

    // The first accept and both timers are started before the thread, because run() returns at
    // once when the context has no work. Each of them starts its successor and so keeps run()
    // going.
    void Run() {
        Accept();
        SendFrames();
        SendHealth();
        mThread = std::thread([this] {
            // A handler that throws loses its own work, not the server.
            for (;;) {
                try {
                    // Returns after Stop. When a handler throws, run() may simply be called again,
                    // with no restart() in between.
                    mIo.run();
                    return;
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "vortan view: %s\n", error.what());
                }
            }
        });
    }

    void SetServerMessage(std::string message) {
        // The text is built on the calling thread and the hub is touched on the server's. Called
        // before Run, the work waits in the context's queue.
        asio::post(mIo, [this, message = std::make_shared<const std::string>(std::move(message))] {
            mHub.serverMessage = message;
            mHub.Send(StreamSession::kServer, message);
        });
    }

    void Stop() {
        // Nothing to do if the thread never started or has been joined, so the destructor can call
        // this after an explicit Stop.
        if (!mThread.joinable()) return;
        asio::post(mIo, [this] {
            beast::error_code ignored;
            mAcceptor.close(ignored);
            for (StreamSession* stream : mHub.streams) stream->Close();
            // Makes run() return without working off the remaining handlers; they are destroyed
            // with the context and release their sessions.
            mIo.stop();
        });
        mThread.join();
    }

private:
    void Accept() {
        mAcceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            // The acceptor was closed by Stop, so the chain ends here.
            if (error == asio::error::operation_aborted) return;
            if (error) {
                // Out of descriptors, say: try again shortly rather than spin.
                mAcceptRetry.expires_after(kAcceptRetry);
                mAcceptRetry.async_wait([this](beast::error_code waited) {
                    if (!waited) Accept();
                });
                return;
            }
            // Over the limit the socket is closed as it goes out of scope, and accepting
            // continues.
            if (mHub.connections < kMaxConnections) {
                std::make_shared<HttpSession>(std::move(socket), mHub, mPage, mDescriptionsWanted)->Read();
            }
            Accept();
        });
    }

    // Sends the newest frame once a frame period has passed since the last one; until a new
    // frame is there, looks again four times a period.
    void SendFrames() {
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = now + mFramePeriod / 4;
        // mNextFrame starts at the clock's epoch, so the first frame is sent as soon as there is
        // one.
        if (now >= mNextFrame) {
            if (const FrameSnapshot* frame = mFeed.TakeNewest()) {
                // The frame is taken even when nobody watches, so a browser that joins later does
                // not start with an old one; just the work of building the text is saved.
                if (!mHub.streams.empty()) {
                    mHub.Send(StreamSession::kFrame, std::make_shared<const std::string>(FrameMessage(*frame)));
                }
                // A late send does not make the next one early by more than a quarter period.
                mNextFrame = std::max(mNextFrame + mFramePeriod, now + mFramePeriod * 3 / 4);
                // With a 16 ms period, a frame due at 100 and sent at 102 sets the next to
                // max(116, 114) = 116, back on schedule. Sent at 110, it gives max(116, 122) =
                // 122.
                wake = mNextFrame;
            }
        }
        mFrameTimer.expires_at(wake);
        mFrameTimer.async_wait([this](beast::error_code error) {
            if (!error) SendFrames();
        });
    }

    void SendHealth() {
        // Sampled even without streams, which keeps the report's one-second window and its
        // previous counts recent for the next browser.
        const Message message = std::make_shared<const std::string>(HealthMessage(mHealth.Sample(Clock::now())));
        mHub.Send(StreamSession::kHealth, message);
        mHealthTimer.expires_after(kHealthPeriod);
        mHealthTimer.async_wait([this](beast::error_code error) {
            if (!error) SendHealth();
        });
    }

    const PageFiles& mPage;
    FrameFeed& mFeed;
    const StreamHealth& mHealth;
    std::atomic<bool>& mDescriptionsWanted;
    const Clock::duration mFramePeriod;
    Clock::time_point mNextFrame;
    // The sessions that the context still holds when it goes leave the hub as they go.
    Hub mHub;
    // The 1 is a concurrency hint that one thread runs the context; posting from other threads
    // stays allowed. The acceptor and timers are built on it, so it has to be declared before
    // them.
    asio::io_context mIo{1};
    tcp::acceptor mAcceptor;
    asio::steady_timer mFrameTimer, mHealthTimer, mAcceptRetry;
    std::thread mThread;
};

ViewerServer::ViewerServer(const PageFiles& page, FrameFeed& feed, const StreamHealth& health, double maxRate)
    : mImpl(std::make_unique<Impl>(page, feed, health, maxRate, mDescriptionsWanted)) {}

ViewerServer::~ViewerServer() { Stop(); }

void ViewerServer::Start(const std::string& address, uint16_t port) {
    // If listening fails, this throws before any thread exists.
    mPort = mImpl->Listen(address, port);
    mImpl->Run();
}

void ViewerServer::SetServerMessage(std::string message) { mImpl->SetServerMessage(std::move(message)); }

void ViewerServer::Stop() { mImpl->Stop(); }
