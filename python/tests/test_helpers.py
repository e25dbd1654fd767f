"""The helpers that need no server, and the routing of the library's log."""

import logging
import math
import threading
import unittest

import vortan
import vortan_testkit
from support import LOOPBACK


def thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as comm:
        return comm.read().strip()


class Helpers(unittest.TestCase):
    def test_timecodes(self):
        for timecode, subframe, fields, text in [
            (0x01020304, 5, (1, 2, 3, 4, 5), "01:02:03:04.5"),
            (0xFFFFFFFF, 0xFFFFFFFF, (255, 255, 255, 255, -1), "255:255:255:255.-1"),
            (0, 0, (0, 0, 0, 0, 0), "00:00:00:00.0"),
        ]:
            with self.subTest(timecode=hex(timecode)):
                self.assertEqual(vortan.decode_timecode(timecode, subframe), fields)
                self.assertEqual(vortan.timecode_string(timecode, subframe), text)
        for bad in [-1, 2**32, "1"]:
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                vortan.timecode_string(bad)

    def test_combined_ids(self):
        for combined, parts in [(3 * 65536 + 7, (3, 7)), (-1, (-1, 65535)), (0xFFFFFFFF, (-1, 65535)),
                                (32767 * 65536, (32767, 0))]:
            with self.subTest(combined=combined):
                self.assertEqual(vortan.decode_id(combined), parts)
        with self.assertRaises(ValueError):
            vortan.decode_id(2**32)

    def test_euler_angles(self):
        turn = (0, 0, math.sqrt(0.5), math.sqrt(0.5))
        for quaternion, order, angles in [
            (turn, vortan.EulerOrder.XYZs, (0, 0, math.pi / 2)),
            (turn, vortan.EulerOrder.ZYXr, (math.pi / 2, 0, 0)),
            ((0, 0, 0, 1), vortan.EulerOrder.ZYZr, (0, 0, 0)),
            ((0, 0, 0, 2), 5, (0, 0, 0)),
        ]:
            with self.subTest(order=order):
                for got, expected in zip(vortan.quaternion_to_euler(quaternion, order), angles):
                    self.assertAlmostEqual(got, expected, places=6)
        with self.assertRaises(ValueError):
            vortan.quaternion_to_euler((0, 0, 0, 1), 24)
        with self.assertRaises(TypeError):
            vortan.quaternion_to_euler((0, 0, 1))

    def test_version(self):
        self.assertEqual(vortan.library_version()[:2], (4, 1))
        self.assertEqual(vortan.__version__, "4.1.0")


class Log(unittest.TestCase):
    def fail_to_connect(self):
        with vortan.Client(LOOPBACK, command_port=vortan_testkit.free_udp_port()) as client:
            with self.assertRaises(vortan.ConnectionError):
                client.connect()

    def test_a_callback_gets_every_line_on_the_log_thread(self):
        lines = []
        arrived = threading.Event()

        def callback(level, message):
            lines.append((level, message, thread_name()))
            if "Timed out" in message:
                arrived.set()

        vortan.set_log_callback(callback)
        self.addCleanup(vortan.set_log_callback, None)
        self.fail_to_connect()
        self.assertTrue(arrived.wait(5))
        self.assertIn((vortan.LogLevel.ERROR, "[Client] Timed out while connecting to server.", "vortan-log"), lines)

    def test_by_default_lines_go_to_logging(self):
        with self.assertLogs("vortan", logging.ERROR) as logs:
            self.fail_to_connect()
            for _ in range(100):
                if logs.output:
                    break
                threading.Event().wait(0.05)
        self.assertIn("ERROR:vortan:[Client] Timed out while connecting to server.", logs.output)

    def test_not_callable(self):
        with self.assertRaises(TypeError):
            vortan.set_log_callback("print")


if __name__ == "__main__":
    unittest.main()
