// The client class and the exported client functions, against the fake server on loopback;
// and a C application run as a child process. Every server binds ports the system picks, so
// that tests running in parallel never hear each other.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "FakeServer.h"
#include "LogCapture.h"
#include "MarkedBytes.h"
#include "ProtocolWriter.h"
#include "ServerPackets.h"
#include "VortanCAPI.h"
#include "VortanClient.h"
#include "wire/DescriptionDecoder.h"

namespace {

// Allocations of at least this many bytes fail on the thread that sets it; 0 lets all pass.
// A client core is well over a megabyte, a client object a pointer.
thread_local size_t tFailAllocationsFrom = 0;
// The threshold the tests set when a client core must not be made. At 1,048,576 bytes it lies
// below the size of a core and far above that of a client object or a log line, so those small
// allocations still succeed while the core's fails. A core that shrank below it would be
// allocated, and the tests of failed allocations would no longer meet a failure.
constexpr size_t kCoreSized = 1 << 20;

// The threshold is compared before malloc is tried, and a request of exactly that size already
// fails. With the threshold at 1000, a request for 999 bytes passes and one for 1000 throws.
void* Allocate(std::size_t size) {
    if (tFailAllocationsFrom != 0 && size >= tFailAllocationsFrom) throw std::bad_alloc();
    // malloc(0) may return null without being out of memory, while operator new must return a
    // usable pointer even for size 0. Asking for one byte keeps null meaning failure alone.
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}

// Gives the nothrow forms the same threshold as the throwing ones. The exception has to be caught
// here: leaving a noexcept function would end the process instead of giving the caller its null.
void* AllocateOrNull(std::size_t size) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Out of line, so that the compiler sees no free() of a block from operator new.
__attribute__((noinline)) void Release(void* block) noexcept { std::free(block); }

}  // namespace

// Every replaceable form but the over-aligned ones, which stay paired with their own deletes.
void* operator new(std::size_t size) { return Allocate(size); }
// Array allocations count against the threshold by their whole size in bytes, so a large array
// fails just as a large single object does.
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
// Blocks from the replaced forms of new come from malloc, so the matching forms of delete must all
// end in free. One form left to the standard library could hand such a block to a different
// allocator.
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
// The size passed by sized deallocation is ignored, since free finds the extent of the block by
// itself.
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
// Called by the language when a constructor throws after a nothrow new, so these have to release
// the memory in the same way as the others.
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

namespace {

using namespace VortanServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long enough for anything that is coming; only a broken client makes a test wait it out.
constexpr milliseconds kArrival{3000};
// The ID that ties sender and receiver together: SampleFrame puts it into the frame, Sink counts
// only frames that carry it, and the C application is given it as an argument.
constexpr int kBodyId = 7;

// The part that the messages for both directions of a switch share, so counting it finds a switch
// either way. The full texts are compared separately where the direction matters.
constexpr char kSwitchLine[] = "VortanClient::Connect: Switching client to";
constexpr char kSwitchToUnicast[] =
    "VortanClient::Connect: Switching client to unicast based on sVortanClientConnectParams::connectionType.";

// Stores any integer, as a C caller may, without forming an enumeration value out of range.
void SetConnectionType(sVortanClientConnectParams& params, int type) {
    // The copy below moves as many bytes as an int has. If the field were wider, part of it would
    // keep its old value; if it were narrower, the copy would run into the next member.
    static_assert(sizeof(params.connectionType) == sizeof(type), "the field holds an int");
    std::memcpy(&params.connectionType, &type, sizeof(type));
}

// Uses the steady clock, so setting the system time during a test cannot distort the result. The
// cast cuts off fractions: 299.9 ms reads as 299, which the slack in the tests' lower limits
// absorbs.
long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Other code here relies on these values: Sink wants exactly one rigid body with kBodyId, and the
// test of the polled frame expects frame number 100. Adding a second body would make Sink stop
// counting the frames.
VortanProtocol::Frame SampleFrame() {
    VortanProtocol::Frame frame;
    frame.frameNumber = 100;
    VortanProtocol::RigidBody body;
    body.id = kBodyId;
    frame.rigidBodies = {body};
    return frame;
}

// A started fake server of one kind, and the parameters that reach it.
class Server {
public:
    // The change runs after the defaults are set and before the server is made, so a test can
    // override anything, the group and the kind included, and the server starts with the final
    // configuration.
    explicit Server(bool multicast, const std::function<void(ServerConfig&)>& change = {}) {
        ServerConfig config;
        config.info.multicast = multicast;
        config.info.multicastGroup = {239, 255, 62, 1};  // not the protocol's default group
        if (change) change(config);
        mServer = std::make_unique<FakeServer>(config);
        // An EXPECT and not an ASSERT, because a fatal assertion returns from the function it
        // stands in and GoogleTest does not allow that in a constructor. A failed start is
        // reported and the test carries on.
        EXPECT_TRUE(mServer->Start()) << mServer->Error();
        mGroup = mServer->MulticastDestination().address;
    }

    // Lets a test write server->StopStreaming() for the fake server's own members, next to
    // server.Params() for those of this class.
    FakeServer* operator->() { return mServer.get(); }

    // The result holds bare pointers. The two addresses are literals, but the group points into
    // mGroup, so the parameters may be used only while this Server exists. The ports are read from
    // the server on each call, since the system picked them.
    sVortanClientConnectParams Params(int connectionType) const {
        sVortanClientConnectParams params;
        SetConnectionType(params, connectionType);
        params.hostAddress = "127.0.0.1";
        params.localInterface = "127.0.0.1";
        params.multicastGroup = mGroup.c_str();
        params.commandPort = mServer->CommandPort();
        params.dataPort = mServer->DataPort();
        return params;
    }

private:
    std::unique_ptr<FakeServer> mServer;
    // Kept as a member because Params hands out its c_str(); a string local to Params would be
    // gone by the time the client reads it.
    std::string mGroup;
};

// Takes what the client's callbacks deliver on the library's threads.
class Sink {
public:
    // Static, because the client takes a plain function pointer; the Sink travels in the context
    // pointer. Waiters are notified for uncounted frames too, which does no harm as they test
    // their condition again on waking.
    static void OnFrame(sFrameOfMocapData* frame, void* context) {
        auto* self = static_cast<Sink*>(context);
        std::lock_guard<std::mutex> lock(self->mMutex);
        // The number of bodies is tested first, so the ID is read only from an entry that the
        // frame says it has. Frames with any other content are left out of the count, which makes
        // a wrongly decoded frame show up as a missing one.
        if (frame->nRigidBodies == 1 && frame->RigidBodies[0].ID == kBodyId) ++self->mFrames;
        self->mArrived.notify_all();
    }
    // Keeps only the message number. The packet pointer is not stored, so nothing here depends on
    // how long the packet lives after the callback returns.
    static void OnUnknownMessage(sPacket* packet, void* context) {
        auto* self = static_cast<Sink*>(context);
        // Copied out: the packet is packed, and the client's may lie at any address.
        const uint16_t message = packet->iMessage;
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mUnknownMessages.push_back(message);
        self->mArrived.notify_all();
    }

    // The client keeps this object's address as the context, so the Sink must outlive the client's
    // connection. The tests declare the Sink before the client, and destruction in reverse order
    // then takes the client first.
    void Attach(VortanClient& client) {
        client.SetFrameReceivedCallback(&Sink::OnFrame, this);
        client.SetUnknownMessageCallback(&Sink::OnUnknownMessage, this);
    }

    // A snapshot: while a server streams, the count may have grown by the time the caller looks at
    // it. That is harmless for a test that waits for more frames; one that expects no more must
    // first make sure the stream has ended.
    int Frames() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFrames;
    }
    // Until `total` frames have come.
    bool WaitForFrames(int total = 1) {
        // The total counts from the Sink's creation and not from this call, so a total already
        // reached returns true at once. To wait for new frames, add to Frames(): after 5 frames,
        // Frames() + 3 waits for the eighth.
        std::unique_lock<std::mutex> lock(mMutex);
        return mArrived.wait_for(lock, kArrival, [&] { return mFrames >= total; });
    }
    // Message numbers stay in the list, so one that arrived before the wait began is found as
    // well, and a second wait for the same number succeeds at once.
    bool WaitForUnknownMessage(uint16_t message) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mArrived.wait_for(lock, kArrival, [&] {
            return std::find(mUnknownMessages.begin(), mUnknownMessages.end(), message) != mUnknownMessages.end();
        });
    }

private:
    std::mutex mMutex;
    std::condition_variable mArrived;
    int mFrames = 0;
    std::vector<uint16_t> mUnknownMessages;
};

// Both callbacks deliver from a connected client: frames streamed by the server, and a
// message the protocol does not know.
void ExpectCallbacksDeliver(Server& server, Sink& sink) {
    // The client must already be connected to the server with the sink attached. A failing ASSERT
    // in here leaves only this function; the calling test goes on with its next line.
    constexpr uint16_t kUnknownMessage = 9;
    ASSERT_TRUE(server->StartStreaming(50, SampleFrame()));
    EXPECT_TRUE(sink.WaitForFrames());
    server->StopStreaming();
    ASSERT_TRUE(server->SendRawToClient(Datagram(kUnknownMessage, {1, 2, 3})));
    EXPECT_TRUE(sink.WaitForUnknownMessage(kUnknownMessage));
}

// ---- Connecting ----

TEST(VortanClient, ConnectPicksTheCoreByConnectionTypeKeepingTheCallbacks) {
    // A default-constructed client starts out as multicast, which explains the last column: types
    // 0 and 7 need no other core and log no switch, while type 1 replaces the core once.
    const struct {
        const char* name;
        int connectionType;
        bool multicastServer;
        size_t switchLines;
    } cases[] = {
        {"multicast", 0, true, 0},
        {"unicast", 1, false, 1},
        {"any other value is multicast", 7, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Server server(c.multicastServer);
        Sink sink;
        VortanClient client;
        // Attached before Connect on purpose. In the unicast case the callbacks are handed to a
        // core that Connect then replaces, so the delivery checked at the end shows that they were
        // carried over to the new one.
        sink.Attach(client);

        // Each server refuses a client of the other kind, so connecting proves the kind.
        ASSERT_EQ(client.Connect(server.Params(c.connectionType)), ErrorCode_OK);
        EXPECT_EQ(log.Count(kSwitchLine), c.switchLines);
        if (c.switchLines) {
            EXPECT_TRUE(log.Has(kSwitchToUnicast, Verbosity_Info));
        }
        ExpectCallbacksDeliver(server, sink);
        EXPECT_EQ(client.Disconnect(), ErrorCode_OK);
    }
}

// Initialize has no parameter for the connection type, so the kind can come only from the
// constructor. The third case shows this: a unicast client facing a multicast server gets
// ErrorCode_InvalidOperation instead of turning into a multicast client.
TEST(VortanClient, LegacyConstructorFixesTheKindForInitialize) {
    const struct {
        const char* name;
        int connectionType;
        bool multicastServer;
        ErrorCode expected;
    } cases[] = {
        {"multicast", 0, true, ErrorCode_OK},
        {"unicast", 1, false, ErrorCode_OK},
        {"unicast is kept against a multicast server", 1, true, ErrorCode_InvalidOperation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Server server(c.multicastServer);
        VortanClient client(c.connectionType);
        EXPECT_EQ(client.Initialize("127.0.0.1", "127.0.0.1", server->CommandPort(), server->DataPort()), c.expected);
        // Holds for the failing case too: Initialize neither changes the core nor says that it
        // did.
        EXPECT_EQ(log.Count(kSwitchLine), 0u);
    }
}

// Connecting to a server of the other kind is allowed while connected, unlike a second Connect of
// the same kind, which ConnectionStateIsChecked expects to be refused. The old connection then has
// to end by itself, without a call to Disconnect.
TEST(VortanClient, SwitchWhileConnectedDisconnectsTheOldCore) {
    LogCapture log;
    Server unicastServer(false);
    Server multicastServer(true);
    Sink sink;
    VortanClient client(ConnectionType_Unicast);
    sink.Attach(client);
    ASSERT_EQ(client.Connect(unicastServer.Params(ConnectionType_Unicast)), ErrorCode_OK);
    // A connected core times its round trips to the server.
    ASSERT_TRUE(unicastServer->WaitForMessage(VOR_ECHOREQUEST, 1, kArrival));

    ASSERT_EQ(client.Connect(multicastServer.Params(ConnectionType_Multicast)), ErrorCode_OK);
    // One line for two Connect calls: the first asked for unicast on a client constructed as
    // unicast and so changed nothing; only the second switched.
    EXPECT_EQ(log.Count(kSwitchLine), 1u);
    EXPECT_TRUE(
        log.Has("VortanClient::Connect: Switching client to multicast based on "
                "sVortanClientConnectParams::connectionType.",
                Verbosity_Info));
    // The sink was attached once, before the first Connect, so these deliveries show that the
    // callbacks also survive the replacement of a core that was connected.
    ExpectCallbacksDeliver(multicastServer, sink);

    // Past anything still in flight, the old server hears nothing more for over two of the
    // 250 ms echo periods, nor a keep-alive.
    std::this_thread::sleep_for(milliseconds(100));
    const Clock::time_point quietFrom = Clock::now();
    std::this_thread::sleep_for(milliseconds(600));
    for (const uint16_t message : {VOR_ECHOREQUEST, VOR_KEEPALIVE}) {
        // The list also holds messages from before the switch, among them the echo request awaited
        // above. That is why arrival times are compared with the start of the quiet period,
        // instead of expecting an empty list.
        for (const ReceivedMessage& received : unicastServer->Received(message)) {
            EXPECT_LT(received.arrival, quietFrom) << "message " << message;
        }
    }
    EXPECT_EQ(client.Disconnect(), ErrorCode_OK);
}

TEST(VortanClient, ConnectionStateIsChecked) {
    Server server(true);
    VortanClient client;
    EXPECT_EQ(client.Disconnect(), ErrorCode_InvalidOperation);  // never connected
    ASSERT_EQ(client.Connect(server.Params(ConnectionType_Multicast)), ErrorCode_OK);
    // The kind asked for is already connected: refused, and the connection stays.
    EXPECT_EQ(client.Connect(server.Params(ConnectionType_Multicast)), ErrorCode_InvalidOperation);
    // This success is what proves that the refused Connect left the connection alone; had it been
    // dropped, Disconnect would answer ErrorCode_InvalidOperation, as it does on the next line.
    EXPECT_EQ(client.Disconnect(), ErrorCode_OK);
    EXPECT_EQ(client.Disconnect(), ErrorCode_InvalidOperation);
}

// ---- Requests ----

TEST(VortanClient, RequestAttemptsAgainstASilentServer) {
    const struct {
        const char* name;
        // A function object for each overload lets one loop check both. The two outputs are passed
        // through so that the loop can look at them after the failure.
        std::function<ErrorCode(VortanClient&, void**, int*)> request;
        size_t attempts;
        long long minMs, maxMs;  // generous: only a wrong attempt count or time-out leaves them
    } cases[] = {
        {"short form: 3 attempts of 100 ms",
         [](VortanClient& client, void** response, int* length) {
             return client.SendMessageAndWait("Ping", response, length);
         },
         3, 250, 1500},
        {"full form: 2 attempts of 200 ms",
         [](VortanClient& client, void** response, int* length) {
             // The member takes the attempts before the time-out, here 2 and then 200 ms. The C
             // function Vortan_Client_Request takes them the other way round, which is easy to get
             // wrong as both are plain numbers.
             return client.SendMessageAndWait("Ping", 2, 200, response, length);
         },
         2, 350, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server still answers the connection handshake, so Connect succeeds, but it leaves
        // requests without a reply. The only way out of the call is to use up its attempts.
        Server server(true, [](ServerConfig& config) { config.answerRequests = false; });
        VortanClient client;
        ASSERT_EQ(client.Connect(server.Params(ConnectionType_Multicast)), ErrorCode_OK);
        // Start values that a failure must replace. Null and 0 afterwards show that the client
        // cleared both outputs instead of leaving the caller with what was there before.
        void* response = &client;
        int length = 77;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(c.request(client, &response, &length), ErrorCode_Network);
        const long long elapsed = MillisecondsSince(start);
        // Three attempts of 100 ms take about 300 ms and two of 200 ms about 400, so the lower
        // limits of 250 and 350 leave 50 ms for timer inaccuracy. One attempt fewer would take
        // about 200 ms in either case and fall below them.
        EXPECT_GE(elapsed, c.minMs);
        EXPECT_LE(elapsed, c.maxMs);
        EXPECT_EQ(response, nullptr);
        EXPECT_EQ(length, 0);
        // The last datagram may still be on its way when the request returns, so the test waits
        // for the expected number first. The exact count after that catches an attempt too many.
        ASSERT_TRUE(server->WaitForMessage(VOR_REQUEST, c.attempts, kArrival));
        EXPECT_EQ(server->Count(VOR_REQUEST), c.attempts);
    }
}

TEST(VortanClient, LegacyDescriptionCountIsZeroWhenNobodyAnswers) {
    Server server(true, [](ServerConfig& config) {
        VortanProtocol::MarkerSetDescription markerSet;
        markerSet.name = "Wand";
        VortanProtocol::RigidBodyDescription body;
        body.name = "Body";
        config.descriptions = {markerSet, body};
    });
    VortanClient client;
    ASSERT_EQ(client.Connect(server.Params(ConnectionType_Multicast)), ErrorCode_OK);
    sDataDescriptions* descriptions = nullptr;
    // The legacy call returns a count and not an error code: 2 for the marker set and the rigid
    // body configured above.
    EXPECT_EQ(client.GetDataDescriptions(&descriptions), 2);
    ASSERT_NE(descriptions, nullptr);
    // The list belongs to the caller once it is returned, and this is the call that releases it.
    VortanClient::FreeDescriptions(descriptions);

    server->Stop();
    // With the server stopped the result is 0, so a caller of this form cannot tell a failed
    // request from an empty list by the return value.
    EXPECT_EQ(client.GetDataDescriptions(&descriptions), 0);
}

// The application cannot keep its callbacks from running while it destroys a client, so a
// callback that uses its client then must find it whole.
TEST(VortanClient, DestructionLetsARunningCallbackUseTheClient) {
    // Shared between the test's thread and the callback's. The mutex guards inCallback, which the
    // test waits for; used is atomic because the test reads it without the lock. Declared before
    // the server and the client, it outlives both.
    struct Use {
        VortanClient* client = nullptr;
        std::mutex mutex;
        std::condition_variable entered;
        bool inCallback = false;
        std::atomic<bool> used{false};
    } use;
    Server server(true);
    auto client = std::make_unique<VortanClient>();
    // The callback goes through this plain pointer and not through the unique_ptr, which already
    // reads null while reset() is destroying the object.
    use.client = client.get();
    client->SetFrameReceivedCallback(
        [](sFrameOfMocapData*, void* context) {
            auto* use = static_cast<Use*>(context);
            {
                // The inner block ends the lock before the notification and the sleep. Held
                // through the sleep, it would keep the test's thread from seeing inCallback, and
                // the destruction would not begin while the callback is running.
                std::lock_guard<std::mutex> lock(use->mutex);
                // Only the first frame takes part. Later ones return at once, so the destructor
                // has a single slow callback to wait for.
                if (use->inCallback) return;
                use->inCallback = true;
            }
            use->entered.notify_all();
            // Long enough for the destruction to begin meanwhile.
            std::this_thread::sleep_for(milliseconds(200));
            // The returned value does not matter. The call is there to reach into the client while
            // it is being destroyed, which fails if the destructor has already taken it apart.
            use->client->SecondsSinceHostTimestamp(0);
            use->used = true;
        },
        &use);
    ASSERT_EQ(client->Connect(server.Params(ConnectionType_Multicast)), ErrorCode_OK);
    ASSERT_TRUE(server->StartStreaming(50, SampleFrame()));
    {
        std::unique_lock<std::mutex> lock(use.mutex);
        ASSERT_TRUE(use.entered.wait_for(lock, kArrival, [&] { return use.inCallback; }));
    }
    // Must not return before the running callback has. The callback sleeps 200 ms and sets used
    // only after its call into the client, so a destructor that did not wait would come back early
    // and the check below would find false.
    client.reset();
    EXPECT_TRUE(use.used);
}

// ---- Moving ----

// A frame callback given as a function object, which the client keeps on the heap.
void AttachFunctionObject(VortanClient& client, Sink& sink) {
    // The lambda holds the sink by reference, so the sink must outlive the callback. Unlike
    // Sink::Attach, which gives the client a function and a context pointer, this gives it an
    // object to own, and a move has to hand that ownership over intact.
    client.SetFrameReceivedCallback([&sink](sFrameOfMocapData& frame) { Sink::OnFrame(&frame, &sink); });
}

// The connection is live and delivering before the move, so the library's threads are at work
// while the client changes owner. Anything in them that still pointed at the original object would
// be left dangling by the reset.
TEST(VortanClient, MovedClientKeepsStreamingAfterTheOriginalIsGone) {
    Server server(true);
    Sink sink;
    auto original = std::make_unique<VortanClient>();
    AttachFunctionObject(*original, sink);
    ASSERT_EQ(original->Connect(server.Params(ConnectionType_Multicast)), ErrorCode_OK);
    ASSERT_TRUE(server->StartStreaming(50, SampleFrame()));
    ASSERT_TRUE(sink.WaitForFrames());

    VortanClient moved(std::move(*original));
    original.reset();
    // Counted from after the original was destroyed, and three more frames instead of one, so that
    // a frame already under way during the move is not enough to pass.
    EXPECT_TRUE(sink.WaitForFrames(sink.Frames() + 3));
    EXPECT_EQ(moved.GetConnectionState(), ConnectionState_Connected);
    EXPECT_EQ(moved.Disconnect(), ErrorCode_OK);
}

// Each row names the member as its log line must name it, so a member that fails through another
// public member would be caught by the wrong name or by a second line. Members that return no
// ErrorCode have their own sign of failure: 0, null, the lowest double or the disconnected state.
TEST(VortanClient, MovedFromClientFailsEveryCallWithOneLine) {
    const struct {
        const char* member;
        std::function<bool(VortanClient&)> failed;
    } cases[] = {
        {"Connect",
         [](VortanClient& c) {
             sVortanClientConnectParams params;
             params.hostAddress = "127.0.0.1";
             return c.Connect(params) == ErrorCode_InvalidOperation;
         }},
        {"Disconnect", [](VortanClient& c) { return c.Disconnect() == ErrorCode_InvalidOperation; }},
        {"Initialize",
         [](VortanClient& c) { return c.Initialize("127.0.0.1", "127.0.0.1", 0, 0) == ErrorCode_InvalidOperation; }},
        {"SetFrameReceivedCallback",
         [](VortanClient& c) {
             return c.SetFrameReceivedCallback([](sFrameOfMocapData&) {}) == ErrorCode_InvalidOperation;
         }},
        {"SetUnknownMessageCallback",
         [](VortanClient& c) {
             return c.SetUnknownMessageCallback(&Sink::OnUnknownMessage, nullptr) == ErrorCode_InvalidOperation;
         }},
        {"SetRawPacketCallback",
         [](VortanClient& c) { return c.SetRawPacketCallback(nullptr, nullptr) == ErrorCode_InvalidOperation; }},
        {"GetServerDescription",
         [](VortanClient& c) {
             sServerDescription description;
             return c.GetServerDescription(&description) == ErrorCode_InvalidOperation;
         }},
        {"GetDataDescriptionList",
         [](VortanClient& c) {
             sDataDescriptions* descriptions = nullptr;
             // The result and the output are checked together: the list pointer has to be null as
             // well, so that a caller who looks only at the pointer does not follow it.
             return c.GetDataDescriptionList(&descriptions, VOR_ALL_DESCRIPTIONS) == ErrorCode_InvalidOperation &&
                    !descriptions;
         }},
        {"GetDataDescriptions",
         [](VortanClient& c) {
             sDataDescriptions* descriptions = nullptr;
             return c.GetDataDescriptions(&descriptions) == 0 && !descriptions;
         }},
        {"GetLastFrameOfData", [](VortanClient& c) { return c.GetLastFrameOfData() == nullptr; }},
        {"SendMessageAndWait",
         [](VortanClient& c) {
             void* response = nullptr;
             int length = 0;
             return c.SendMessageAndWait("Ping", &response, &length) == ErrorCode_InvalidOperation;
         }},
        {"GetPredictedRigidBodyPose",
         [](VortanClient& c) {
             sRigidBodyData pose;
             return c.GetPredictedRigidBodyPose(kBodyId, pose, 0.0) == ErrorCode_InvalidOperation;
         }},
        {"SecondsSinceHostTimestamp",
         [](VortanClient& c) { return c.SecondsSinceHostTimestamp(1) == std::numeric_limits<double>::lowest(); }},
        {"GetStatistics",
         [](VortanClient& c) {
             sVortanClientStatistics statistics;
             // The caller states the size of its structure before the call. It is set here so that
             // the moved-from state is the only reason left for the call to fail.
             statistics.size = sizeof(statistics);
             return c.GetStatistics(&statistics) == ErrorCode_InvalidOperation;
         }},
        {"GetConnectionState", [](VortanClient& c) { return c.GetConnectionState() == ConnectionState_Disconnected; }},
        {"SetStallTimeout", [](VortanClient& c) { return c.SetStallTimeout(2.0) == ErrorCode_InvalidOperation; }},
        {"SetConnectionStateCallback",
         [](VortanClient& c) { return c.SetConnectionStateCallback(nullptr, nullptr) == ErrorCode_InvalidOperation; }},
    };
    VortanClient original;
    VortanClient moved(std::move(original));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        LogCapture log;
        // Uses the moved-from object on purpose. Being moved from must not make a call crash: it
        // has to give the member's failure value and log one line.
        EXPECT_TRUE(c.failed(original));
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_TRUE(
            log.Has(std::string("VortanClient::") + c.member + ": The client was moved from and has no connection.",
                    Verbosity_Error));
    }
    // Assigned to, it is a client again.
    LogCapture log;
    // Assigning a new client gives the object a core again. Asking for the state now logs nothing,
    // whereas the same call in the table above logged an error, though both return
    // ErrorCode_Disconnected's counterpart, the disconnected state.
    original = VortanClient();
    EXPECT_EQ(original.GetConnectionState(), ConnectionState_Disconnected);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(VortanClient, MoveAssignmentDisconnectsTheClientAssignedTo) {
    Server oldServer(false);
    Server newServer(false);
    Sink oldSink;
    Sink newSink;
    VortanClient client(ConnectionType_Unicast);
    AttachFunctionObject(client, oldSink);
    ASSERT_EQ(client.Connect(oldServer.Params(ConnectionType_Unicast)), ErrorCode_OK);
    ASSERT_TRUE(oldServer->StartStreaming(50, SampleFrame()));
    ASSERT_TRUE(oldSink.WaitForFrames());
    VortanClient other(ConnectionType_Unicast);
    AttachFunctionObject(other, newSink);
    ASSERT_EQ(other.Connect(newServer.Params(ConnectionType_Unicast)), ErrorCode_OK);

    // Both clients are connected here. The assignment has to end the connection to the old server
    // and take over the one to the new server together with its callback.
    client = std::move(other);
    // The new server starts streaming only now, so the frames that reach newSink must have come
    // through the connection after it changed hands.
    ASSERT_TRUE(newServer->StartStreaming(50, SampleFrame()));
    EXPECT_TRUE(newSink.WaitForFrames());
    // The old server keeps streaming to a connection that is gone: past anything still in
    // flight, no frame reaches the old callback, and the old server hears nothing more for
    // over two of the 250 ms echo periods, nor a keep-alive.
    std::this_thread::sleep_for(milliseconds(100));
    // The count is taken after the 100 ms pause, when frames already under way have been
    // delivered. From here on a single further frame in the old sink is a failure.
    const int oldFrames = oldSink.Frames();
    const Clock::time_point quietFrom = Clock::now();
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_EQ(oldSink.Frames(), oldFrames);
    for (const uint16_t message : {VOR_ECHOREQUEST, VOR_KEEPALIVE}) {
        for (const ReceivedMessage& received : oldServer->Received(message)) {
            EXPECT_LT(received.arrival, quietFrom) << "message " << message;
        }
    }
    // Succeeds only because the client now holds the other one's live connection; a client left
    // without any would answer ErrorCode_InvalidOperation.
    EXPECT_EQ(client.Disconnect(), ErrorCode_OK);
}

TEST(VortanClient, LastFrameOfDataIsThePolledFrame) {
    Server server(true, [](ServerConfig& config) { config.polledFrame = SampleFrame(); });
    VortanClient client;
    ASSERT_EQ(client.Connect(server.Params(ConnectionType_Multicast)), ErrorCode_OK);
    // The frame comes from the server's polledFrame and not from a stream: no streaming is started
    // in this test.
    const sFrameOfMocapData* frame = client.GetLastFrameOfData();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->iFrameNumber, 100);
    EXPECT_EQ(frame->RigidBodies[0].ID, kBodyId);

    server->Stop();
    // Null although a frame was fetched before: an earlier frame is not handed out again once the
    // server has stopped answering.
    EXPECT_EQ(client.GetLastFrameOfData(), nullptr);
}

// ---- Legacy and utility members ----

TEST(VortanClient, VerbosityLevelOnlyWarns) {
    // The level plays no part in the outcome. Negative, zero and very large numbers alike must
    // give the same single warning and nothing else.
    for (const int level : {-1, 0, 4, 1000}) {
        SCOPED_TRACE(level);
        LogCapture log;
        VortanClient client;
        client.SetVerbosityLevel(level);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_TRUE(
            log.Has("VortanClient::SetVerbosityLevel is no longer supported; implement filtering logic in "
                    "your log callback handler instead.",
                    Verbosity_Warning));
    }
}

// The lines a log callback of either form heard, as "form level text".
std::mutex gHeardMutex;
// Global, because neither form of log callback takes a context pointer through which a test could
// pass its own list.
std::vector<std::string> gHeard;

// Puts the form in front of the text, so that the comparison at the end of the test shows which
// callback heard a line as well as what it heard.
void Hear(const char* form, int level, const char* message) {
    std::lock_guard<std::mutex> lock(gHeardMutex);
    gHeard.push_back(std::string(form) + " " + std::to_string(level) + " " + message);
}
// The two functions differ in their parameter types, an int and a writable text against Verbosity
// and a const text, and those types decide which overload of SetMessageCallback takes them.
void HeardByLegacyForm(int level, char* message) { Hear("legacy", level, message); }
void HeardByLogCallback(Verbosity level, const char* message) { Hear("current", level, message); }

TEST(VortanClient, MessageCallbackTakesTheLegacyFormAndTheLogCallback) {
    VortanClient client;
    // Each step sets a callback, then has the library log one line that any client's route
    // would carry.
    const auto logOneLine = [] { Vortan_Client_Destroy(nullptr); };
    EXPECT_EQ(client.SetMessageCallback(&HeardByLegacyForm), ErrorCode_OK);
    logOneLine();
    EXPECT_EQ(client.SetMessageCallback(&HeardByLogCallback), ErrorCode_OK);
    logOneLine();
    // Null takes the callback away, so the line logged next must not appear in the list.
    EXPECT_EQ(client.SetMessageCallback(nullptr), ErrorCode_OK);
    logOneLine();
    EXPECT_EQ(client.SetMessageCallback(&HeardByLegacyForm), ErrorCode_OK);
    // A null pointer of the callback's own type has to clear the legacy callback too. It also
    // leaves no callback set for the tests that run later in this process.
    EXPECT_EQ(client.SetMessageCallback(VortanClient::MessageCallback{}), ErrorCode_OK);
    logOneLine();

    std::lock_guard<std::mutex> lock(gHeardMutex);
    // Two entries from four logged lines: the first two steps are heard and the two after a null
    // callback are not. Each new callback replaces the one before it, or the second line would
    // appear in both forms.
    EXPECT_EQ(gHeard, (std::vector<std::string>{"legacy 4 Vortan_Client_Destroy: Invalid client handle.",
                                                "current 4 Vortan_Client_Destroy: Invalid client handle."}));
}

TEST(VortanClient, TimecodeStringifyIsTrueWhenTheTextFits) {
    char text[14];  // "01:02:03:04.5" and its terminator
    // Each byte of the timecode is one field, the highest first: 0x01020304 gives 01:02:03:04. The
    // subframe 5 follows after the point.
    EXPECT_TRUE(VortanClient::TimecodeStringify(0x01020304, 5, text, sizeof(text)));
    EXPECT_STREQ(text, "01:02:03:04.5");
    // The text has 13 characters, so a buffer of 13 bytes has no room for the terminator and the
    // result must be false.
    EXPECT_FALSE(VortanClient::TimecodeStringify(0x01020304, 5, text, sizeof(text) - 1));
}

// ---- The exported client functions ----

// Every output a client function may write, marked so that any write shows.
struct Outputs {
    void* response;
    int length;
    sServerDescription description;
    sDataDescriptions* descriptions;
    double seconds;
    sRigidBodyData pose;
    sVortanClientStatistics statistics;
    VortanConnectionState state;

    // Runs after the members have been initialized, so the marks also cover the defaults that some
    // of them set. A function that writes such a default value is still noticed.
    Outputs() { MarkedBytes::Mark(*this); }
    bool Untouched() const { return MarkedBytes::Untouched(*this); }
};

using Handle = VortanClientHandle_t*;

// The function's name is also the start of the line it must log, so the name and the call in a row
// have to belong together.
struct CCall {
    const char* function;
    std::function<ErrorCode(Handle, Outputs&)> call;
};

// Each client function with arguments that pass every check but the handle's.
const CCall kClientFunctions[] = {
    {"Vortan_Client_Destroy", [](Handle h, Outputs&) { return Vortan_Client_Destroy(h); }},
    {"Vortan_Client_Connect",
     [](Handle h, Outputs&) {
         sVortanClientConnectParams params;
         params.hostAddress = "127.0.0.1";
         return Vortan_Client_Connect(h, &params);
     }},
    {"Vortan_Client_Disconnect", [](Handle h, Outputs&) { return Vortan_Client_Disconnect(h); }},
    {"Vortan_Client_SetFrameReceivedCallback",
     [](Handle h, Outputs&) { return Vortan_Client_SetFrameReceivedCallback(h, &Sink::OnFrame); }},
    {"Vortan_Client_Request",
     [](Handle h, Outputs& o) { return Vortan_Client_Request(h, "Ping", &o.response, &o.length, 100, 1); }},
    {"Vortan_Client_GetServerDescription",
     [](Handle h, Outputs& o) { return Vortan_Client_GetServerDescription(h, &o.description); }},
    {"Vortan_Client_GetDataDescriptionList",
     [](Handle h, Outputs& o) {
         return Vortan_Client_GetDataDescriptionList(h, &o.descriptions, VOR_ALL_DESCRIPTIONS);
     }},
    {"Vortan_Client_SecondsSinceHostTimestamp",
     [](Handle h, Outputs& o) { return Vortan_Client_SecondsSinceHostTimestamp(h, 1, &o.seconds); }},
    {"Vortan_Client_GetPredictedRigidBodyPose",
     [](Handle h, Outputs& o) { return Vortan_Client_GetPredictedRigidBodyPose(h, 0, &o.pose, 0.01); }},
    {"Vortan_Client_SetFrameCallback",
     [](Handle h, Outputs&) { return Vortan_Client_SetFrameCallback(h, &Sink::OnFrame, nullptr); }},
    {"Vortan_Client_GetStatistics",
     [](Handle h, Outputs& o) {
         // The size has to be valid on entry, so the marked structure cannot be passed as it is. A
         // local one stands in its place and is copied to the outputs only on success, which makes
         // a call that wrongly succeeds show up as a write.
         sVortanClientStatistics statistics;
         statistics.size = sizeof(statistics);
         const ErrorCode result = Vortan_Client_GetStatistics(h, &statistics);
         if (result == ErrorCode_OK) o.statistics = statistics;
         return result;
     }},
    {"Vortan_Client_GetConnectionState",
     [](Handle h, Outputs& o) { return Vortan_Client_GetConnectionState(h, &o.state); }},
    {"Vortan_Client_SetStallTimeout", [](Handle h, Outputs&) { return Vortan_Client_SetStallTimeout(h, 0.5); }},
    {"Vortan_Client_SetConnectionStateCallback",
     [](Handle h, Outputs&) { return Vortan_Client_SetConnectionStateCallback(h, nullptr, nullptr); }},
};

TEST(VortanClientC, EveryClientFunctionRejectsTheNullHandle) {
    for (const CCall& c : kClientFunctions) {
        SCOPED_TRACE(c.function);
        LogCapture log;
        Outputs outputs;
        // The other arguments are valid, so the null handle is the only thing to object to, and
        // one line naming the function is expected. The outputs must keep their marks: the check
        // comes before anything is cleared.
        EXPECT_EQ(c.call(nullptr, outputs), ErrorCode_InvalidArgument);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_TRUE(log.Has(std::string(c.function) + ": Invalid client handle.", Verbosity_Error));
        EXPECT_TRUE(outputs.Untouched());
    }
}

TEST(VortanClientC, ArgumentsAreCheckedInOrderWithNothingWritten) {
    const struct {
        const char* name;
        std::function<ErrorCode(Handle, Outputs&)> call;
        // Where a row has two bad arguments, the message tells which is checked first: the text of
        // a request before its outputs, and the place for a pose before the ID. Not-a-number has a
        // row besides zero because it compares false with every number, so a test for values of
        // zero or less alone would let it through.
        const char* message;
    } cases[] = {
        {"create with no place for the handle", [](Handle, Outputs&) { return Vortan_Client_Create(nullptr); },
         "Vortan_Client_Create: Pointer receiving created client handle cannot be null."},
        {"connect without parameters", [](Handle h, Outputs&) { return Vortan_Client_Connect(h, nullptr); },
         "Vortan_Client_Connect: Connect params cannot be null."},
        {"request with no text",
         [](Handle h, Outputs& o) { return Vortan_Client_Request(h, nullptr, &o.response, &o.length, 100, 1); },
         "Vortan_Client_Request: Invalid request string (null or zero length)."},
        {"request with empty text, before the outputs",
         [](Handle h, Outputs&) { return Vortan_Client_Request(h, "", nullptr, nullptr, 100, 1); },
         "Vortan_Client_Request: Invalid request string (null or zero length)."},
        {"request with no place for the response",
         [](Handle h, Outputs& o) { return Vortan_Client_Request(h, "Ping", nullptr, &o.length, 100, 1); },
         "Vortan_Client_Request: Pointer receiving pointer to response cannot be null."},
        {"request with no place for the length",
         [](Handle h, Outputs& o) { return Vortan_Client_Request(h, "Ping", &o.response, nullptr, 100, 1); },
         "Vortan_Client_Request: Pointer receiving response length cannot be null."},
        {"server description with no place for it",
         [](Handle h, Outputs&) { return Vortan_Client_GetServerDescription(h, nullptr); },
         "Vortan_Client_GetServerDescription: Pointer receiving server description cannot be null."},
        {"descriptions with no place for the list",
         [](Handle h, Outputs&) { return Vortan_Client_GetDataDescriptionList(h, nullptr, VOR_ALL_DESCRIPTIONS); },
         "Vortan_Client_GetDataDescriptionList: Pointer receiving pointer to descriptions cannot be null."},
        {"elapsed time with no place for it",
         [](Handle h, Outputs&) { return Vortan_Client_SecondsSinceHostTimestamp(h, 1, nullptr); },
         "Vortan_Client_SecondsSinceHostTimestamp: Pointer receiving elapsed time cannot be null."},
        {"predicted pose with no place for it, before the ID",
         [](Handle h, Outputs&) { return Vortan_Client_GetPredictedRigidBodyPose(h, -1, nullptr, 0.01); },
         "Vortan_Client_GetPredictedRigidBodyPose: Pointer receiving rigid body data cannot be null."},
        {"predicted pose of a negative ID",
         [](Handle h, Outputs& o) { return Vortan_Client_GetPredictedRigidBodyPose(h, -1, &o.pose, 0.01); },
         "Vortan_Client_GetPredictedRigidBodyPose: Specified rigid body index (-1) is invalid; less than zero."},
        {"statistics with no place for them",
         [](Handle h, Outputs&) { return Vortan_Client_GetStatistics(h, nullptr); },
         "Vortan_Client_GetStatistics: Pointer receiving statistics cannot be null."},
        {"statistics whose size leaves out the size itself",
         [](Handle h, Outputs& o) {
             // The size is an input here, so it has to be overwritten to make the case.
             o.statistics.size = 3;
             const ErrorCode result = Vortan_Client_GetStatistics(h, &o.statistics);
             // Puts back the mark, taken from a fresh Outputs, because the test's own change to
             // the size would otherwise count as a write. The rest of the structure is left as the
             // call left it.
             o.statistics.size = Outputs().statistics.size;
             return result;
         },
         "Vortan_Client_GetStatistics: The statistics' size (3) is smaller than its size member."},
        {"connection state with no place for it",
         [](Handle h, Outputs&) { return Vortan_Client_GetConnectionState(h, nullptr); },
         "Vortan_Client_GetConnectionState: Pointer receiving connection state cannot be null."},
        {"a stall timeout of zero", [](Handle h, Outputs&) { return Vortan_Client_SetStallTimeout(h, 0); },
         "Vortan_Client_SetStallTimeout: Stall timeout (0 s) must be a positive number of seconds."},
        {"a stall timeout that is not a number",
         [](Handle h, Outputs&) { return Vortan_Client_SetStallTimeout(h, std::nan("")); },
         "Vortan_Client_SetStallTimeout: Stall timeout (nan s) must be a positive number of seconds."},
    };
    // One client serves all the rows. It is never connected, so a rejection has to come from the
    // argument check and not from a request that went out.
    VortanClientHandle_t* client = nullptr;
    ASSERT_EQ(Vortan_Client_Create(&client), ErrorCode_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Outputs outputs;
        EXPECT_EQ(c.call(client, outputs), ErrorCode_InvalidArgument);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_TRUE(log.Has(c.message, Verbosity_Error));
        EXPECT_TRUE(outputs.Untouched());
    }
    EXPECT_EQ(Vortan_Client_Destroy(client), ErrorCode_OK);
}

TEST(VortanClientC, ValidArgumentsArePassedOn) {
    VortanClientHandle_t* client = nullptr;
    ASSERT_EQ(Vortan_Client_Create(&client), ErrorCode_OK);
    // Starts after the client was created, so only lines from the two calls below are looked at.
    LogCapture log;
    // ID 0 is valid: the first request for a body only starts its predictor.
    sRigidBodyData pose;
    EXPECT_EQ(Vortan_Client_GetPredictedRigidBodyPose(client, 0, &pose, 0.01), ErrorCode_Other);
    double seconds = 0;
    // The status and the value are separate: the call succeeds and reports the lack of an estimate
    // through the lowest double. A caller has to check the number as well as the status.
    EXPECT_EQ(Vortan_Client_SecondsSinceHostTimestamp(client, 1, &seconds), ErrorCode_OK);
    EXPECT_EQ(seconds, std::numeric_limits<double>::lowest());  // no clock estimate yet
    EXPECT_EQ(log.Count("Vortan_Client_"), 0u);                 // no argument message
    EXPECT_EQ(Vortan_Client_Destroy(client), ErrorCode_OK);
}

TEST(VortanClientC, DescriptionListIsNullWhenTheRequestFails) {
    VortanClientHandle_t* client = nullptr;
    ASSERT_EQ(Vortan_Client_Create(&client), ErrorCode_OK);
    // Any address that is not null will do, as it is never followed. It makes the null checked
    // below something the function must have written.
    sDataDescriptions* descriptions = reinterpret_cast<sDataDescriptions*>(&client);
    // Never connected: nobody answers.
    EXPECT_EQ(Vortan_Client_GetDataDescriptionList(client, &descriptions, VOR_ALL_DESCRIPTIONS), ErrorCode_Internal);
    EXPECT_EQ(descriptions, nullptr);
    EXPECT_EQ(Vortan_Client_Destroy(client), ErrorCode_OK);
}

TEST(VortanClientC, RequestTakesTheTimeOutBeforeTheAttempts) {
    Server server(true, [](ServerConfig& config) {
        config.answerRequests = false;
        // The answer is prepared from the start but held back by answerRequests, so the same
        // request can fail first and succeed later on the same connection.
        config.responses["Ping"] = TextPayload("Pong");
    });
    VortanClientHandle_t* client = nullptr;
    ASSERT_EQ(Vortan_Client_Create(&client), ErrorCode_OK);
    const sVortanClientConnectParams params = server.Params(ConnectionType_Multicast);
    ASSERT_EQ(Vortan_Client_Connect(client, &params), ErrorCode_OK);

    void* response = &client;
    int length = 77;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Vortan_Client_Request(client, "Ping", &response, &length, 500, 2), ErrorCode_Network);
    const long long elapsed = MillisecondsSince(start);
    // Two attempts of 500 ms take about 1000. Time alone would not reveal swapped arguments, since
    // 500 attempts of 2 ms also come to about 1000 ms; the count of requests below does.
    EXPECT_GE(elapsed, 900);
    EXPECT_LE(elapsed, 3000);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(length, 0);
    ASSERT_TRUE(server->WaitForMessage(VOR_REQUEST, 2, kArrival));
    EXPECT_EQ(server->Count(VOR_REQUEST), 2u);

    // Only the server's behaviour changes. The client is not reconnected, so the success that
    // follows also shows that a failed request leaves the connection usable.
    server->Configure([](ServerConfig& config) { config.answerRequests = true; });
    ASSERT_EQ(Vortan_Client_Request(client, "Ping", &response, &length, 500, 2), ErrorCode_OK);
    // Four letters and the terminator. This is an ASSERT because the text comparison on the next
    // line reads up to that terminator.
    ASSERT_EQ(length, 5);
    EXPECT_STREQ(static_cast<const char*>(response), "Pong");
    EXPECT_EQ(Vortan_Client_Destroy(client), ErrorCode_OK);
}

TEST(VortanClientC, FailedAllocationsBecomeInternalErrors) {
    LogCapture log;
    VortanClientHandle_t* client = reinterpret_cast<VortanClientHandle_t*>(&log);
    // Applies to this thread alone, so the library's and the server's own threads are not
    // affected. It is set just around the call and cleared right after it, to keep the failure out
    // of the rest of the test.
    tFailAllocationsFrom = kCoreSized;
    EXPECT_EQ(Vortan_Client_Create(&client), ErrorCode_Internal);
    tFailAllocationsFrom = 0;
    // The handle started as the address of the log, so null shows that Create cleared it on
    // failure and the caller is not left with a handle that looks usable.
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(log.Count("Vortan_Client_Create: "), 1u);

    // A switch that cannot make its new core leaves the client as it was: multicast.
    Server server(true);
    ASSERT_EQ(Vortan_Client_Create(&client), ErrorCode_OK);
    const sVortanClientConnectParams unicast = server.Params(ConnectionType_Unicast);
    tFailAllocationsFrom = kCoreSized;
    EXPECT_EQ(Vortan_Client_Connect(client, &unicast), ErrorCode_Internal);
    tFailAllocationsFrom = 0;
    EXPECT_EQ(log.Count("Vortan_Client_Connect: "), 1u);
    // Drops what the failed switch logged, so the count of switch lines below concerns the second
    // Connect only.
    log.Clear();
    const sVortanClientConnectParams multicast = server.Params(ConnectionType_Multicast);
    EXPECT_EQ(Vortan_Client_Connect(client, &multicast), ErrorCode_OK);
    // No switch was needed, which means the client was still multicast. Had the failed attempt
    // left it as unicast or without a core, this Connect would have logged a switch or failed.
    EXPECT_EQ(log.Count(kSwitchLine), 0u);
    EXPECT_EQ(Vortan_Client_Destroy(client), ErrorCode_OK);
}

// A frame copy that runs out of memory part-way is an error, not an exception across the C
// interface, and what it had copied is released (the sanitizer build reports a leak otherwise).
TEST(VortanClientC, AFrameCopyThatRunsOutOfMemoryKeepsNothing) {
    LogCapture log;
    auto source = std::make_unique<sFrameOfMocapData>();
    // The vectors own the markers and the source frame merely points at them, so the source is not
    // passed to Vortan_FreeFrame; only the copy is.
    std::vector<MarkerPosition> small(4), large(1024);
    source->nMarkerSets = 2;
    source->MarkerSets[0].nMarkers = 4;
    source->MarkerSets[0].Markers = small.data();
    source->MarkerSets[1].nMarkers = 1024;
    source->MarkerSets[1].Markers = large.data();
    auto copy = std::make_unique<sFrameOfMocapData>();
    // Exactly the size of the second set's markers. The copy of the first set, 4 markers, stays
    // below it and succeeds; the second reaches it and fails, which leaves a copy that is half
    // done. Both frames were allocated earlier, so the threshold does not touch them.
    tFailAllocationsFrom = 1024 * sizeof(MarkerPosition);
    EXPECT_EQ(Vortan_CopyFrame(source.get(), copy.get()), ErrorCode_Internal);
    tFailAllocationsFrom = 0;
    EXPECT_EQ(log.Count("Vortan_CopyFrame: "), 1u);
    // The first set had been copied, so its pointer must be reset as well as its memory released.
    // Left in place, it would be freed a second time by Vortan_FreeFrame below.
    EXPECT_EQ(copy->MarkerSets[0].Markers, nullptr);
    EXPECT_EQ(copy->MarkerSets[1].Markers, nullptr);
    EXPECT_EQ(Vortan_FreeFrame(copy.get()), ErrorCode_OK);
}

// A description list that runs out of memory part-way is released whole: nothing escapes to
// the listener and nothing is handed on. The marker set decoded before the skeleton would
// otherwise leak, which the sanitizer build reports.
TEST(DescriptionDecoding, RunningOutOfMemoryReleasesThePartialList) {
    // The order of the two descriptions matters: the marker set comes first so that something has
    // already been decoded when the skeleton's allocation fails.
    VortanProtocol::MarkerSetDescription set;
    set.name = "set";
    set.markerNames = {"first", "second"};
    VortanProtocol::SkeletonDescription skeleton;
    skeleton.name = "skeleton";
    skeleton.bones.resize(2);
    // Written before the threshold is set, so that building the payload cannot fail. The same
    // version, {4, 1}, is given to the decoder, which has to read the layout that was written.
    const std::vector<uint8_t> payload = VortanProtocol::WriteDescriptions({set, skeleton}, {4, 1});
    // If the list were as large as a skeleton description, its own allocation would fail first,
    // and the test would pass without a partial list ever having existed.
    static_assert(sizeof(sDataDescriptions) < sizeof(sSkeletonDescription), "the list itself is made");
    tFailAllocationsFrom = sizeof(sSkeletonDescription);
    // Not null, so that the final check proves that the decoder returned null and the assignment
    // took place.
    sDataDescriptions* list = reinterpret_cast<sDataDescriptions*>(&set);
    EXPECT_NO_THROW(list =
                        VortanWire::DecodeDataDescriptions(payload.data(), static_cast<int>(payload.size()), {4, 1}));
    tFailAllocationsFrom = 0;
    EXPECT_EQ(list, nullptr);
}

// ---- A C application ----

// Runs `program` with `arguments` and waits for it at most `limit`: its exit status, or -1
// when it did not exit normally in time (it is then killed).
int RunChild(const std::string& program, const std::vector<std::string>& arguments, milliseconds limit) {
    // The program's name comes first by convention and a null pointer must end the array. The
    // casts are needed because posix_spawn takes pointers to non-const characters; the strings
    // themselves stay owned by the caller and must last until the child has started.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns an error number instead of setting errno, so anything but 0 means
    // failure. The two null arguments leave the child with the inherited descriptors and default
    // attributes, so its output appears with the test's.
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    const Clock::time_point deadline = Clock::now() + limit;
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child is running, which lets the loop watch
    // the deadline between polls 10 ms apart.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(child, SIGKILL);
            // A killed child stays behind as a zombie until it is waited for. This call may block,
            // but only briefly, as SIGKILL cannot be caught or ignored.
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    // A child ended by a signal has no exit status and gives -1, so a crash cannot be mistaken for
    // success. Exit statuses run from 0 to 255 and do not collide with it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CApplication, StreamsFramesThroughTheCInterface) {
    Server server(false);
    // Streaming begins before the application is started, so frames are there for it as soon as it
    // has connected.
    ASSERT_TRUE(server->StartStreaming(100, SampleFrame()));
    // The application is told the command port and the body ID to expect, and reports back through
    // its exit status alone, where 0 is the success wanted here. The 20 seconds only bound a run
    // that hangs.
    EXPECT_EQ(RunChild(VORTAN_C_APP_STREAM, {std::to_string(server->CommandPort()), std::to_string(kBodyId)},
                       milliseconds(20000)),
              0);
}

}  // namespace
