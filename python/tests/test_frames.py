"""Frames through the package equal the library's own for the same stream."""

import struct
import unittest

import vortan_testkit
from support import LOOPBACK, client_for, frame_record, take, wait_until

FRAMES = 30


class FramesLikeTheLibrarys(unittest.TestCase):
    def stream(self, version, unicast):
        """The frames of one stream through the package and through the reference client."""
        server = vortan_testkit.Server(version=version, multicast=not unicast)
        self.addCleanup(server.stop)
        reference = vortan_testkit.ReferenceClient()
        self.addCleanup(reference.close)
        reference.connect(server.command_port, server.data_port, unicast, server.multicast_group)
        client = client_for(server, unicast)
        self.addCleanup(client.close)
        client.connect()
        self.assertEqual(server.send_frames(FRAMES, 300), FRAMES)
        frames = take(client, FRAMES)
        self.assertTrue(wait_until(lambda: reference.received == FRAMES))
        return frames, reference.frames()

    def test_every_kind_at_two_versions_in_both_modes(self):
        # 4.1 carries every kind of data; 3.0 all but assets.
        for version in [(4, 1), (3, 0)]:
            for unicast in [False, True]:
                with self.subTest(version=version, unicast=unicast):
                    frames, expected = self.stream(version, unicast)
                    self.assertEqual([frame_record(f) for f in frames], expected)
                    self.assertEqual([f.frame_number for f in frames], list(range(1, FRAMES + 1)))
                    kinds = ["marker_sets", "other_markers", "rigid_bodies", "skeletons", "labeled_markers",
                             "force_plates", "devices"] + (["assets"] if version >= (4, 1) else [])
                    for kind in kinds:
                        self.assertTrue(expected[0][kind], kind)

    def test_names_come_from_the_descriptions(self):
        frames, _ = self.stream((4, 1), False)
        frame = frames[0]
        self.assertEqual([(b.id, b.name) for b in frame.rigid_bodies], [(100001, "Body1"), (100002, "Body2")])
        skeleton = frame.skeletons[0]
        self.assertEqual((skeleton.name, [b.name for b in skeleton.bones]),
                         ("Skeleton1", ["Skeleton1_Bone1", "Skeleton1_Bone2"]))
        self.assertEqual(frame.assets[0].name, "Asset1")
        self.assertEqual(frame.timecode, "01:02:03:05.1")

    def test_a_frame_stays_valid_after_later_frames(self):
        frames, expected = self.stream((4, 1), True)
        kept = frames[0]
        del frames
        self.assertEqual(frame_record(kept), expected[0])

    def test_array_views_hold_the_records_in_place(self):
        frames, _ = self.stream((4, 1), False)
        frame = frames[-1]
        cases = [
            (frame.rigid_body_array, "<i8fhxx", [(b.id, *b.position, *b.orientation, b.error, b.flags) for b in frame.rigid_bodies]),
            (frame.labeled_marker_array, "<i4fhxxf",
             [(m.id, *m.position, m.size, m.flags, m.residual) for m in frame.labeled_markers]),
            (frame.skeletons[0].bone_array, "<i8fhxx",
             [(b.id, *b.position, *b.orientation, b.error, b.flags) for b in frame.skeletons[0].bones]),
            (frame.other_marker_array, "<3f", frame.other_markers),
            (frame.marker_sets[0].marker_array, "<3f", frame.marker_sets[0].markers),
        ]
        for view, layout, records in cases:
            with self.subTest(layout=layout):
                memory = memoryview(view)
                self.assertTrue(memory.readonly)
                self.assertEqual(len(view), len(records))
                self.assertEqual(memory.nbytes, struct.calcsize(layout) * len(records))
                self.assertEqual(list(struct.iter_unpack(layout, memory.tobytes())), records)
        self.assertEqual(memoryview(frame.marker_sets[1].marker_array).shape, (0, 3))


if __name__ == "__main__":
    unittest.main()
