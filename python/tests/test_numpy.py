"""Array views read by numpy in place, with named fields; skipped where numpy is missing."""

import unittest

import vortan
from support import served, take

try:
    import numpy
except ImportError:
    numpy = None


@unittest.skipIf(numpy is None, "numpy is not installed for this interpreter")
class NumpyViews(unittest.TestCase):
    def test_views_are_zero_copy_with_named_fields(self):
        with served() as (server, client):
            server.send_frames(3, 300)
            frame = take(client, 3)[-1]
        bodies = numpy.asarray(frame.rigid_body_array)
        self.assertEqual(bodies.dtype.names, ("id", "x", "y", "z", "qx", "qy", "qz", "qw", "error", "flags"))
        self.assertEqual(bodies.dtype.itemsize, 40)
        self.assertEqual(bodies["id"].tolist(), [b.id for b in frame.rigid_bodies])
        self.assertEqual(numpy.stack([bodies["x"], bodies["y"], bodies["z"]], axis=1).tolist(),
                         [list(b.position) for b in frame.rigid_bodies])
        self.assertEqual(bodies["flags"].tolist(), [b.flags for b in frame.rigid_bodies])
        self.assertFalse(bodies.flags.writeable)
        # Two arrays over the frame's records share its memory: no copy was made.
        self.assertTrue(numpy.shares_memory(bodies, numpy.asarray(frame.rigid_body_array)))

        markers = numpy.asarray(frame.labeled_marker_array)
        self.assertEqual(markers.dtype.names, ("id", "x", "y", "z", "size", "flags", "residual"))
        self.assertEqual(markers["residual"].tolist(), [m.residual for m in frame.labeled_markers])

        others = numpy.asarray(frame.other_marker_array)
        self.assertEqual((others.shape, others.dtype), ((2, 3), numpy.float32))
        self.assertEqual(others.tolist(), [list(p) for p in frame.other_markers])

    def test_as_array_makes_the_same_arrays(self):
        with served() as (server, client):
            server.send_frames(2, 300)
            frames = take(client, 2)
        for frame in frames:
            for view in [frame.rigid_body_array, frame.labeled_marker_array, frame.other_marker_array,
                         frame.marker_sets[1].marker_array]:
                with self.subTest(format=view.format):
                    fast, plain = vortan.as_array(view), numpy.asarray(view)
                    self.assertEqual((fast.dtype, fast.shape), (plain.dtype, plain.shape))
                    self.assertEqual(fast.tolist(), plain.tolist())
                    self.assertEqual(numpy.shares_memory(fast, plain), len(view) > 0)

    def test_an_array_keeps_its_frame_alive(self):
        with served() as (server, client):
            server.send_frames(1, 100)
            frame = take(client, 1)[0]
        expected = [b.id for b in frame.rigid_bodies]
        bodies = numpy.asarray(frame.rigid_body_array)
        del frame
        self.assertEqual(bodies["id"].tolist(), expected)


if __name__ == "__main__":
    unittest.main()
