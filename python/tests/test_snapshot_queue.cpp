// The listener's half of the package, without Python: a frame copied as a snapshot into a
// queue's slots made beforehand allocates nothing, a full queue drops its oldest record, and a
// frame that cannot be copied whole is refused with nothing written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "FrameSnapshot.h"
#include "OwnedRecords.h"
#include "ProtocolWriter.h"
#include "SampleScene.h"
#include "SlotQueue.h"
#include "wire/FrameDecoder.h"

// Allocations made by the calling thread. The array forms of new and delete go through these.
static thread_local uint64_t tAllocations = 0;

void* operator new(std::size_t size) {
    ++tAllocations;
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

using namespace VortanPython;
using TestKit::Scene;

TestKit::OwnedFrame Decoded(Scene scene, int seed) {
    const VortanWire::ProtocolVersion version{4, 1};
    const std::vector<uint8_t> payload = VortanProtocol::WriteFrame(TestKit::SampleFrame(scene, seed), version);
    TestKit::OwnedFrame frame = TestKit::NewFrame();
    EXPECT_NE(VortanWire::DecodeFrame(payload.data(), static_cast<int>(payload.size()), version, frame.get()), 1);
    return frame;
}

void Push(SlotQueue& queue, const sFrameOfMocapData& frame) {
    queue.Push([&frame](uint8_t* bytes, size_t capacity) { return WriteSnapshot(frame, bytes, capacity); });
}

// The frame number of the oldest record, taken out; -1 for none.
int32_t TakeNumber(SlotQueue& queue) {
    std::vector<uint8_t> record;
    if (!queue.TakeOldest(record, std::chrono::nanoseconds(0))) return -1;
    return FrameSnapshot(std::move(record)).Header().frameNumber;
}

TEST(SnapshotQueue, PushingFramesAllocatesNothing) {
    for (Scene scene : {Scene::EveryKind, Scene::Medium, Scene::Large}) {
        const TestKit::OwnedFrame frame = Decoded(scene, 3);
        SlotQueue queue(4, kSnapshotSlotBytes);
        const uint64_t before = tAllocations;
        for (int i = 0; i < 100; ++i) Push(queue, *frame);
        EXPECT_EQ(tAllocations - before, 0u);
        const SlotQueue::Counts counts = queue.GetCounts();
        EXPECT_EQ(counts.pushed, 100u);
        EXPECT_EQ(counts.dropped, 96u);
        EXPECT_EQ(counts.refused, 0u);
    }
}

TEST(SnapshotQueue, AFullQueueDropsItsOldest) {
    SlotQueue queue(3, kSnapshotSlotBytes);
    for (int seed = 1; seed <= 5; ++seed) Push(queue, *Decoded(Scene::EveryKind, seed));
    EXPECT_EQ(queue.GetCounts().dropped, 2u);
    EXPECT_EQ(TakeNumber(queue), 3);
    Push(queue, *Decoded(Scene::EveryKind, 6));
    std::vector<uint8_t> newest;
    ASSERT_TRUE(queue.TakeNewest(newest));
    EXPECT_EQ(FrameSnapshot(std::move(newest)).Header().frameNumber, 6);
    const SlotQueue::Counts counts = queue.GetCounts();
    EXPECT_EQ((std::vector<uint64_t>{counts.queued, counts.taken, counts.skipped}), (std::vector<uint64_t>{0, 2, 2}));
    EXPECT_EQ(TakeNumber(queue), -1);
}

struct Refusal {
    std::string name;
    std::function<void(sFrameOfMocapData&)> damage;  // undone by `repair`
    std::function<void(sFrameOfMocapData&)> repair;
    size_t slotBytes = kSnapshotSlotBytes;
};

TEST(SnapshotQueue, AFrameThatCannotBeCopiedWholeIsRefusedAndWritesNothing) {
    const auto nothing = [](sFrameOfMocapData&) {};
    MarkerPosition* markers = nullptr;
    const std::vector<Refusal> refusals = {
        {"a rigid body count beyond its capacity", [](auto& f) { f.nRigidBodies = MAX_RIGID_BODIES + 1; },
         [](auto& f) { f.nRigidBodies = 2; }},
        {"a negative labeled marker count", [](auto& f) { f.nLabeledMarkers = -1; },
         [](auto& f) { f.nLabeledMarkers = 2; }},
        {"a marker set's markers without their array",
         [&markers](auto& f) {
             markers = f.MarkerSets[0].Markers;
             f.MarkerSets[0].Markers = nullptr;
         },
         [&markers](auto& f) { f.MarkerSets[0].Markers = markers; }},
        {"more channel values than a channel holds",
         [](auto& f) { f.ForcePlates[0].Channels[0].nFrames = MAX_CHANNEL_FRAMES + 1; },
         [](auto& f) { f.ForcePlates[0].Channels[0].nFrames = 3; }},
        {"a device count beyond its capacity", [](auto& f) { f.nDevices = MAX_DEVICES + 1; },
         [](auto& f) { f.nDevices = 1; }},
        {"a slot too small for the frame", nothing, nothing, 512},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // A frame of nothing but its header, which fits every slot here.
        const TestKit::OwnedFrame kept = TestKit::NewFrame();
        kept->iFrameNumber = 1;
        TestKit::OwnedFrame frame = Decoded(Scene::EveryKind, 2);
        SlotQueue queue(1, refusal.slotBytes);
        Push(queue, *kept);
        refusal.damage(*frame);
        Push(queue, *frame);
        refusal.repair(*frame);
        EXPECT_EQ(queue.GetCounts().refused, 1u);
        // The one slot, the oldest record's, holds that record unchanged.
        EXPECT_EQ(TakeNumber(queue), 1);
    }
}

}  // namespace
