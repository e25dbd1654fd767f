// The web server of `vortan view` without a browser: what it serves and refuses over plain
// TCP, and its WebSocket stream to real WebSocket clients (Boost.Beast's), fed frames by hand.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FrameFeed.h"
#include "Messages.h"
#include "PageFiles.h"
#include "StreamHealth.h"
#include "ViewerServer.h"
#include "WebNames.h"
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Long enough for anything that is coming; only a broken server makes a test wait it out.
constexpr milliseconds kArrival{3000};

// A page folder of its own: an index, a script in a subfolder, a file of a type never served
// and a link out of the folder.
class PageFolder {
public:
    // The path depends only on the process id, so test processes running side by side stay apart,
    // but two of these objects alive at once in one process would share a folder, and the first to
    // go would delete the other's files.
    PageFolder() : mPath(testing::TempDir() + "vortan-view-page-" + std::to_string(getpid())) {
        // Clears what an aborted run with the same process id may have left. Without this,
        // creating the symbolic link below would throw because the name is already taken.
        std::filesystem::remove_all(mPath);
        // The subfolder has to exist before js/main.js is written: an ofstream creates no folders
        // and fails without throwing.
        std::filesystem::create_directories(mPath / "js");
        Write("index.html", "<!doctype html><title>test</title>");
        Write("js/main.js", "export const answer = 42;");
        Write("notes.sh", "echo never served");
        Write("../vortan-view-secret.txt", "outside the page");
        std::filesystem::create_symlink(mPath.parent_path() / "vortan-view-secret.txt", mPath / "secret.txt");
    }
    ~PageFolder() {
        // The overloads that take an error code are used so that a failed removal does not throw
        // out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
        // remove_all deletes the link itself and does not follow it, so the file beside the folder
        // needs a removal of its own.
        std::filesystem::remove(mPath.parent_path() / "vortan-view-secret.txt", ignored);
    }
    const std::filesystem::path& Path() const { return mPath; }

private:
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // can be loaded right after.
    void Write(const std::string& name, const std::string& text) { std::ofstream(mPath / name) << text; }

    std::filesystem::path mPath;
};

// Separates two kinds of failure. Refused is for a target whose form is not accepted: dot
// segments, percent escapes, doubled or trailing slashes, backslashes, control characters, or no
// leading slash. NotFound is for a well-formed target that the page does not hold, such as
// /notes.sh. A query does not count towards the path, so /index.html?reload=1 finds /index.html.
TEST(PageFiles, ServesOnlyPlainPathsInsideTheFolder) {
    const PageFolder folder;
    const PageFiles page = PageFiles::Load(folder.Path());
    const struct {
        const char* target;
        PageFiles::Lookup lookup;
    } cases[] = {
        {"/", PageFiles::Lookup::Found},
        {"/index.html", PageFiles::Lookup::Found},
        {"/js/main.js", PageFiles::Lookup::Found},
        {"/index.html?reload=1", PageFiles::Lookup::Found},
        {"/missing.html", PageFiles::Lookup::NotFound},
        {"/notes.sh", PageFiles::Lookup::NotFound},    // not a type the page uses
        {"/secret.txt", PageFiles::Lookup::NotFound},  // a link out of the folder
        {"/../vortan-view-secret.txt", PageFiles::Lookup::Refused},
        {"/js/../index.html", PageFiles::Lookup::Refused},
        {"/./index.html", PageFiles::Lookup::Refused},
        {"/%2e%2e/vortan-view-secret.txt", PageFiles::Lookup::Refused},
        {"//index.html", PageFiles::Lookup::Refused},
        {"/js/", PageFiles::Lookup::Refused},
        {"/js\\main.js", PageFiles::Lookup::Refused},
        {"/index.html\x01", PageFiles::Lookup::Refused},
        {"index.html", PageFiles::Lookup::Refused},
        {"", PageFiles::Lookup::Refused},
        {"http://elsewhere/index.html", PageFiles::Lookup::Refused},
    };
    for (const auto& entry : cases) {
        // Starts at null in each pass, so a file left from the case before cannot hide a lookup
        // that sets nothing.
        const PageFiles::File* file = nullptr;
        EXPECT_EQ(page.Find(entry.target, file), entry.lookup) << entry.target;
        EXPECT_EQ(file != nullptr, entry.lookup == PageFiles::Lookup::Found) << entry.target;
    }
    const PageFiles::File* script = nullptr;
    page.Find("/js/main.js", script);
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->contentType, "text/javascript; charset=utf-8");
    EXPECT_EQ(script->body, "export const answer = 42;");
}

TEST(PageFiles, AFolderWithoutAnIndexIsNoPage) {
    // A folder that does not exist is reported by an exception from Load, not by an empty page
    // whose every lookup would fail later.
    EXPECT_THROW(PageFiles::Load(testing::TempDir() + "vortan-view-no-such-folder"), std::runtime_error);
}

TEST(PageFiles, TheInstalledPageLiesBesideTheInstalledTool) {
    const PageFolder folder;  // only for a place of its own
    const std::filesystem::path prefix = folder.Path() / "prefix";
    const std::filesystem::path tool = prefix / "bin" / "vortan";
    // Nothing has been installed yet at this point, and the answer is still the place beside the
    // tool: from prefix/bin/vortan up to prefix, then down to share/vortan/view.
    const std::filesystem::path installed = FindPageFolder(tool);
    EXPECT_EQ(installed, prefix / "share" / "vortan" / "view");
    std::filesystem::create_directories(installed);
    std::ofstream(installed / "index.html") << "installed";
    // Asked again now that an index exists there, the answer must be the same.
    EXPECT_EQ(FindPageFolder(tool), installed);
}

// A frame of `bodies` rigid bodies, each at x = its index, with the number given.
std::unique_ptr<sFrameOfMocapData> Frame(int32_t number, int32_t bodies = 3) {
    auto frame = std::make_unique<sFrameOfMocapData>();
    frame->iFrameNumber = number;
    frame->nRigidBodies = bodies;
    // The count is not checked against the length of RigidBodies, so a caller must stay within it.
    // IDs start at 1 and x at 0, which keeps the two apart in a message: the third body has ID 3
    // and x 2.0.
    for (int32_t b = 0; b < bodies; ++b) {
        frame->RigidBodies[b].ID = b + 1;
        frame->RigidBodies[b].x = float(b);
        frame->RigidBodies[b].TrackingFlags = 1;
    }
    return frame;
}

// The server on a port of its own, with a page folder and a feed that the test fills.
class ViewerServerTest : public testing::Test {
protected:
    explicit ViewerServerTest(double maxRate = 60)
        : mPage(PageFiles::Load(mFolder.Path())), mHealth(nullptr), mServer(mPage, mFeed, mHealth, maxRate) {
        // Set before the server starts, so that even the first client to connect has a greeting
        // waiting. The two nulls stand for no server and no descriptions.
        mServer.SetServerMessage(ServerMessage(nullptr, nullptr));
        // Port 0 lets the system pick a free port, which Port() then reports, so tests do not
        // compete for a fixed number.
        mServer.Start("127.0.0.1", 0);
    }

    // The bytes that come back for `request`, until the server closes or a second passes.
    std::string Exchange(const std::string& request) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), mServer.Port()});
        asio::write(socket, asio::buffer(request));
        // The limit holds for each recv, not for the whole exchange, so an answer that comes in
        // pieces may take longer than a second. The descriptor is read directly because Asio's own
        // blocking read would go on waiting after this timeout.
        const timeval timeout{1, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        std::string answer;
        char chunk[4096];
        // recv gives 0 when the server closes and -1 on a timeout or an error. Each of these ends
        // the loop, and the bytes received so far are still returned.
        for (ssize_t got; (got = recv(socket.native_handle(), chunk, sizeof(chunk), 0)) > 0;) {
            answer.append(chunk, size_t(got));
        }
        return answer;
    }

    int Status(const std::string& request) {
        const std::string answer = Exchange(request);
        int status = 0;
        // Gives 0 when the answer does not begin with an HTTP/1.1 status line. No case expects 0,
        // so silence from the server fails the comparison.
        return std::sscanf(answer.c_str(), "HTTP/1.1 %d", &status) == 1 ? status : 0;
    }

    // The order of these members matters. They are built from top to bottom, so the folder is on
    // disk before the page is loaded from it, and the server comes last because it is built from
    // the page, the feed and the health. Destruction runs the other way, so the server goes first.
    PageFolder mFolder;
    PageFiles mPage;
    FrameFeed mFeed;
    const StreamHealth mHealth;
    ViewerServer mServer;
};

TEST_F(ViewerServerTest, BadRequestsAreRefusedAndThePageIsStillServed) {
    const std::string longHeader = "X-Long: " + std::string(20000, 'a') + "\r\n";
    // Each request has a connection of its own. Where a case sends no "Connection: close" and the
    // server keeps the connection open, the exchange ends by its one-second timeout. The last case
    // is a complete WebSocket upgrade apart from its foreign Origin, so the 403 comes from the
    // origin, whereas the plain GET of /stream gets 426.
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"the page", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 200},
        {"only its head", "HEAD /js/main.js HTTP/1.1\r\nHost: h\r\n\r\n", 200},
        {"an unknown path", "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", 404},
        {"a path out of the folder", "GET /../etc/passwd HTTP/1.1\r\nHost: h\r\n\r\n", 403},
        {"an escaped path out of the folder", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: h\r\n\r\n", 403},
        {"another method", "DELETE / HTTP/1.1\r\nHost: h\r\n\r\n", 405},
        {"a body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 413},
        {"a chunked body", "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 413},
        {"an oversized header", "GET / HTTP/1.1\r\nHost: h\r\n" + longHeader + "\r\n", 431},
        {"no request at all", "\x16\x03\x01 not http\r\n\r\n", 400},
        {"a broken request line", "GET\r\n\r\n", 400},
        {"a control character in the path", std::string("GET /index.html\x01 HTTP/1.1\r\nHost: h\r\n\r\n"), 400},
        {"a bad header", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
        {"the stream without upgrading", "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n", 426},
        {"the stream for a page of another site",
         "GET /stream HTTP/1.1\r\nHost: h\r\nOrigin: http://elsewhere\r\nConnection: Upgrade\r\nUpgrade: "
         "websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         403},
    };
    for (const auto& entry : cases) EXPECT_EQ(Status(entry.request), entry.status) << entry.name;
    // Asked after all the refusals, to show that they left the server working. "Connection: close"
    // lets the exchange end without waiting for the timeout.
    const std::string page = Exchange("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(page.find("<title>test</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos) << page;
}

TEST_F(ViewerServerTest, AConnectionKeptAliveServesOneRequestAfterAnother) {
    // Both requests go out in one write, so the second is already waiting while the first is
    // answered. Only the second asks for the connection to be closed; closing after the first
    // would lose the 404.
    const std::string answers = Exchange(
        "GET /js/main.js HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /nothing HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const size_t first = answers.find("HTTP/1.1 200 OK");
    const size_t second = answers.find("HTTP/1.1 404");
    // Both searches are checked before the order is, since npos is the largest size_t and a
    // missing second answer would pass the comparison below.
    EXPECT_NE(first, std::string::npos) << answers;
    EXPECT_NE(second, std::string::npos) << answers;
    EXPECT_LT(first, second);
}

// A browser's end of the stream: a real WebSocket client with every wait bounded.
class StreamClient {
public:
    // `receiveBuffer`: the socket's receive buffer in bytes; 0 leaves the system's.
    explicit StreamClient(uint16_t port, int receiveBuffer = 0) : mSocket(mIo) {
        tcp::socket& socket = beast::get_lowest_layer(mSocket).socket();
        // Opened by hand because the receive buffer can only be set on an open socket, and it has
        // to be set before connecting to count in the window that TCP agrees on.
        socket.open(tcp::v4());
        if (receiveBuffer) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        mSocket.handshake("127.0.0.1:" + std::to_string(port), ViewerServer::kStreamPath);
    }

    // The next message, or nothing when none comes within `within` (a read still under way
    // is taken up by the next call) or the stream closed.
    std::optional<json> Next(milliseconds within = kArrival) {
        // At most one read is under way at a time. A call that times out leaves its read pending
        // with mReading set, and the next call only waits for it, since a second read on the same
        // stream is not allowed and clearing the buffer would destroy a message half received. The
        // handler captures this, so the client must stay at one address.
        if (!mReading) {
            mReading = true;
            mResult.reset();
            mBuffer.clear();
            mSocket.async_read(mBuffer, [this](beast::error_code error, size_t) {
                mResult = error;
                mReading = false;
            });
        }
        // An io_context that has run out of work stays stopped, and run_for would then return at
        // once without the restart.
        mIo.restart();
        mIo.run_for(within);
        // No result means that the time ran out before the read completed. mError is left alone,
        // so Error() tells a closed stream from a quiet one.
        if (!mResult) return std::nullopt;
        const beast::error_code error = *mResult;
        mResult.reset();
        if (error) {
            mError = error;
            return std::nullopt;
        }
        return json::parse(beast::buffers_to_string(mBuffer.data()));
    }

    // The next message of `type` for which `wanted` holds, passing over the others.
    std::optional<json> NextOf(
        const std::string& type, milliseconds within = kArrival,
        const std::function<bool(const json&)>& wanted = [](const json&) { return true; }) {
        // One deadline covers the whole search, so messages passed over use up its time: with 3000
        // ms and an unwanted message after 1000 ms, 2000 ms remain for the next.
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            auto message = Next(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
            if (!message) return std::nullopt;
            if ((*message)["type"] == type && wanted(*message)) return message;
        }
        return std::nullopt;
    }

    void Send(const std::string& text, bool binary = false) {
        // The setting stays with the stream, so it is made on each call; otherwise a text sent
        // after a binary message would go out as binary.
        mSocket.binary(binary);
        mSocket.write(asio::buffer(text));
    }

    // How the server closed the stream, once a read has found it closed.
    websocket::close_code CloseCode() const { return websocket::close_code(mSocket.reason().code); }
    beast::error_code Error() const { return mError; }

private:
    asio::io_context mIo;
    websocket::stream<beast::tcp_stream> mSocket;
    beast::flat_buffer mBuffer;
    bool mReading = false;
    std::optional<beast::error_code> mResult;
    beast::error_code mError;
};

// The frame numbers of the frame messages that arrive within `within`.
std::vector<int> FrameNumbers(StreamClient& client, milliseconds within) {
    std::vector<int> numbers;
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
        const auto message = client.NextOf("frame", std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        // Nothing more came in time, or the stream closed. Either way the numbers gathered so far
        // are returned.
        if (!message) break;
        numbers.push_back((*message)["frame"].get<int>());
    }
    return numbers;
}

TEST_F(ViewerServerTest, ABrowserIsToldOfTheServerThenGetsFramesAndHealth) {
    StreamClient client(mServer.Port());
    // Next rather than NextOf, because the greeting must be the very first message and not merely
    // one among others.
    const auto greeting = client.Next();
    ASSERT_TRUE(greeting);
    EXPECT_EQ((*greeting)["type"], "server");
    mFeed.Receive(*Frame(7));
    const auto frame = client.NextOf("frame");
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["frame"], 7);
    ASSERT_EQ((*frame)["bodies"].size(), 3u);
    EXPECT_EQ((*frame)["bodies"][2][0], 3);    // id
    EXPECT_EQ((*frame)["bodies"][2][1], 2.0);  // x
    EXPECT_EQ((*frame)["bodies"][2][8], 1);    // tracked
    const auto health = client.NextOf("health");
    ASSERT_TRUE(health);
    // The fixture builds its health from a null pointer, so there is no stream to judge.
    EXPECT_EQ((*health)["state"], "waiting") << "no client, no statistics";
}

TEST_F(ViewerServerTest, BadMessagesFromThePageCloseItsStreamAndNothingElse) {
    const struct {
        const char* name;
        std::string text;
        bool binary;
        // The codes show which check stops a message. The oversized text is valid JSON with an
        // extra key, which would be a policy error if it were short, so too_big shows that size is
        // judged first. Binary data is turned away although its text would be acceptable, and
        // bytes that are not UTF-8 count as a bad payload and not as a bad request.
        websocket::close_code code;
    } cases[] = {
        {"oversized", "{\"type\":\"describe\",\"pad\":\"" + std::string(4000, 'x') + "\"}", false,
         websocket::close_code::too_big},
        {"binary", "{\"type\":\"describe\"}", true, websocket::close_code::unknown_data},
        {"not JSON", "describe", false, websocket::close_code::policy_error},
        {"JSON of another shape", "[\"describe\"]", false, websocket::close_code::policy_error},
        {"an unknown type", "{\"type\":\"shutdown\"}", false, websocket::close_code::policy_error},
        {"a type that is no text", "{\"type\":7}", false, websocket::close_code::policy_error},
        {"more than the type", "{\"type\":\"describe\",\"path\":\"/etc\"}", false, websocket::close_code::policy_error},
        {"nested deeply", std::string(500, '[') + std::string(500, ']'), false, websocket::close_code::policy_error},
        {"not UTF-8", "{\"type\":\"\xff\xfe\"}", false, websocket::close_code::bad_payload},
    };
    // Connected before the first bad message and left open through all of them, so it would notice
    // if closing one stream affected another.
    StreamClient bystander(mServer.Port());
    for (const auto& entry : cases) {
        StreamClient client(mServer.Port());
        client.Send(entry.text, entry.binary);
        std::optional<json> message;
        // Drops whatever the server sent before it closed, such as the greeting. The close shows
        // up as a failed read, which sets the error checked below.
        while ((message = client.Next())) {
        }
        // The server may be gone before the client's answer to its close goes out.
        EXPECT_TRUE(client.Error()) << entry.name;
        EXPECT_EQ(client.CloseCode(), entry.code) << entry.name << ": " << client.Error().message();
    }
    // Several of the refused messages name "describe", and none of them may count as a request.
    EXPECT_FALSE(mServer.TakeDescriptionRequest());
    EXPECT_TRUE(bystander.NextOf("health")) << "the other stream was closed as well";
}

TEST_F(ViewerServerTest, APageMayAskForTheDescriptionsAgain) {
    StreamClient client(mServer.Port());
    client.Send("{\"type\":\"describe\"}");
    const auto deadline = Clock::now() + kArrival;
    bool asked = false;
    // Polled with a deadline because Send returns once the bytes are handed over, which may be
    // before the server has read them.
    while (!(asked = mServer.TakeDescriptionRequest()) && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(asked);
    mServer.SetServerMessage(ServerMessage(nullptr, nullptr));
    EXPECT_TRUE(client.NextOf("server"));
}

TEST_F(ViewerServerTest, TwentyBrowsersGetTheNewestFrame) {
    constexpr int kBrowsers = 20;
    // Held by pointer because a client cannot be moved: it owns an io_context, and its read
    // handler keeps the address of the object.
    std::vector<std::unique_ptr<StreamClient>> clients;
    clients.reserve(kBrowsers);
    for (int c = 0; c < kBrowsers; ++c) clients.push_back(std::make_unique<StreamClient>(mServer.Port()));
    // The greeting shows that the server has taken each client on before the first frame is fed.
    for (auto& client : clients) ASSERT_TRUE(client->NextOf("server"));
    mFeed.Receive(*Frame(41));
    mFeed.Receive(*Frame(42));
    for (auto& client : clients) {
        // Frame 41 may arrive or be replaced before it is sent; the test accepts both and insists
        // only on 42.
        EXPECT_TRUE(client->NextOf("frame", kArrival, [](const json& m) { return m["frame"] == 42; }));
    }
}

// A fast stream of frames of many bodies each, so that a browser that reads nothing fills
// the buffers between it and the server within a second.
class SlowBrowserTest : public ViewerServerTest {
protected:
    // A cap of 200 frames a second instead of 60 puts more data on the stuck connection in the
    // same time.
    SlowBrowserTest() : ViewerServerTest(200) {}
};

TEST_F(SlowBrowserTest, ABrowserThatReadsNothingHoldsUpNobody) {
    // The small receive buffer makes the connection back up sooner.
    StreamClient stuck(mServer.Port(), 4096);  // reads nothing from here on
    StreamClient reader(mServer.Port());
    std::atomic<bool> feeding{true};
    std::atomic<int32_t> fed{0};
    // The feeding thread stands for the library's: it must never be held up.
    std::thread feeder([&] {
        // One large frame is renumbered and fed again each time, so nothing may still be reading
        // it once Receive has returned.
        auto frame = Frame(0, 300);
        for (int32_t number = 1; feeding; ++number) {
            frame->iFrameNumber = number;
            mFeed.Receive(*frame);
            fed = number;
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    // Well past the point where the stuck browser's buffers are full.
    const std::vector<int> numbers = FrameNumbers(reader, milliseconds(2000));
    // The thread is stopped and joined before the first check. Destroying a thread that can still
    // be joined would end the process, and only after the join is fed the final number.
    feeding = false;
    feeder.join();
    // A pause of 2 ms over 2 seconds allows up to about 1000 frames. Asking for more than 300
    // leaves room for a slow machine and still catches a Receive that blocks.
    EXPECT_GT(fed, 300) << "the feed was held up";
    EXPECT_GE(numbers.size(), 3u);
    // Gaps between the numbers are allowed, since a reader may miss frames, but an older frame
    // must not follow a newer one.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    // Newest first: however far behind the reader is, the last frame reaches it.
    const int32_t last = fed;
    EXPECT_TRUE(reader.NextOf("frame", kArrival, [&](const json& m) { return m["frame"] == last; }));
}

class RateCapTest : public ViewerServerTest {
protected:
    // Low enough that the cap, and not the speed of the machine, decides how many frames arrive.
    RateCapTest() : ViewerServerTest(20) {}
};

TEST_F(RateCapTest, FramesGoOutNoFasterThanTheCap) {
    StreamClient client(mServer.Port());
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        auto frame = Frame(0);
        for (int32_t number = 1; feeding; ++number) {
            frame->iFrameNumber = number;
            mFeed.Receive(*frame);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    FrameNumbers(client, milliseconds(300));  // the first frame goes at once
    // At 20 a second this window should hold about 20 frames out of up to 1000 fed. The upper
    // bound of 22 allows for frames at the edges of the window, and the lower bound of 10 shows
    // that the cap slows the stream without starving it.
    const std::vector<int> numbers = FrameNumbers(client, milliseconds(1000));
    feeding = false;
    feeder.join();
    EXPECT_LE(numbers.size(), 22u);
    EXPECT_GE(numbers.size(), 10u);
}

// What a frame of the server's making puts into a message: counts from the frame, never past
// what it holds, and text that need not be UTF-8.
TEST(Messages, AFrameMessageHoldsWhatTheFrameHolds) {
    FrameFeed feed;
    auto frame = Frame(9, 2);
    frame->nLabeledMarkers = 1;
    // The identifier goes out undivided: 0x00010002 is 65536 + 2, so 65538. The size 0.01f appears
    // below as 0.009999999776482582, the nearest float written out as a double.
    frame->LabeledMarkers[0] = {0x00010002, 1, 2, 3, 0.01f, 0, 0};
    MarkerPosition other[1] = {{4, 5, 6}};
    frame->nOtherMarkers = 5;  // more than the array holds: the array is missing
    frame->OtherMarkers = nullptr;
    sRigidBodyData bones[2];
    // Skeleton 4 in the upper 16 bits and bone 2 in the lower, 262146 in all, which the message
    // must carry unchanged.
    bones[1].ID = (4 << 16) | 2;
    frame->nSkeletons = 1;
    frame->Skeletons[0] = {4, 2, bones};
    frame->nForcePlates = 1;
    frame->ForcePlates[0].ID = 1;
    frame->ForcePlates[0].nChannels = 2;
    // A channel is reduced to its last sample: with two frames that is Values[1], so 700. The
    // other channel has no frames and becomes null, which keeps its place in the list.
    frame->ForcePlates[0].Channels[0].nFrames = 2;
    frame->ForcePlates[0].Channels[0].Values[1] = 700;
    frame->ForcePlates[0].Channels[1].nFrames = 0;
    feed.Receive(*frame);
    const json message = json::parse(FrameMessage(*feed.TakeNewest()));
    EXPECT_EQ(message["frame"], 9);
    EXPECT_EQ(message["bodies"].size(), 2u);
    EXPECT_EQ(message["markers"], json::parse("[[65538, 1.0, 2.0, 3.0, 0.009999999776482582]]"));
    EXPECT_EQ(message["unlabeled"].size(), 0u);
    EXPECT_EQ(message["skeletons"][0]["bones"][1][0], (4 << 16) | 2);
    EXPECT_EQ(message["plates"][0]["channels"], json::parse("[700.0, null]"));
    // Taking a frame empties the feed until the next Receive, so the same frame is not handed out
    // twice.
    EXPECT_EQ(feed.TakeNewest(), nullptr) << "taken already";
    // The same frame again with a count that matches a real array, to show that the list was empty
    // before because of the null pointer.
    frame->nOtherMarkers = 1;
    frame->OtherMarkers = other;
    feed.Receive(*frame);
    EXPECT_EQ(json::parse(FrameMessage(*feed.TakeNewest()))["unlabeled"], json::parse("[[4.0, 5.0, 6.0]]"));
}

TEST(Messages, TextFromTheServerIsReadWithinItsFieldAndMadeUtf8) {
    sServerDescription server{};
    // Every byte of the field is filled, so a reader that looked for a terminator would run on
    // into the next member. The expected text is exactly as long as the field.
    std::memset(server.HostAppName, 'A', sizeof(server.HostAppName));  // no terminator
    // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, whose three bytes EF BF BD
    // are expected below, because JSON text has to be valid Unicode.
    std::strcpy(server.HostName, "lab\xff");
    const auto descriptions = std::make_unique<sDataDescriptions>();
    sRigidBodyDescription body{};
    std::strcpy(body.szName, "Wand");
    body.ID = 3;
    // The count includes the entry without data. It is still listed, with the kind "unknown", so
    // later entries would keep their positions.
    descriptions->nDataDescriptions = 2;
    descriptions->Descriptions[0] = {Descriptor_RigidBody, &body};
    descriptions->Descriptions[1] = {Descriptor_Camera, nullptr};  // not decoded
    const json message = json::parse(ServerMessage(&server, descriptions.get()));
    EXPECT_EQ(message["server"]["application"], std::string(sizeof(server.HostAppName), 'A'));
    EXPECT_EQ(message["server"]["hostName"], "lab\xef\xbf\xbd");
    EXPECT_EQ(message["descriptions"][0]["name"], "Wand");
    EXPECT_EQ(message["descriptions"][0]["markers"].size(), 0u);
    EXPECT_EQ(message["descriptions"][1]["kind"], "unknown");
}

}  // namespace
