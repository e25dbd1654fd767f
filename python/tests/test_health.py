"""The connection's state and counters: what the library counts, told in Python."""

import threading
import unittest

import vortan
import vortan_testkit
from support import client_for, take, wait_until

S = vortan.ConnectionState


class State(unittest.TestCase):
    def test_each_change_once_in_order_as_the_stream_stops_and_the_server_goes(self):
        server = vortan_testkit.Server()
        self.addCleanup(server.stop)
        seen = []
        threads = set()

        def changed(state):
            seen.append(state)
            threads.add(threading.get_native_id())

        with client_for(server, stall_timeout=0.2) as client:
            self.assertEqual(client.state, S.DISCONNECTED)
            client.on_state(changed)
            client.connect()
            server.send_frames(5, 100)
            self.assertTrue(wait_until(lambda: S.STALLED in seen))
            self.assertEqual(client.state, S.STALLED)
            server.send_frames(5, 100, first=6)
            self.assertTrue(wait_until(lambda: seen[-1] == S.CONNECTED))
            server.stop()
            self.assertTrue(wait_until(lambda: seen[-1] == S.SERVER_LOST))
            self.assertEqual(client.state, S.SERVER_LOST)
        self.assertEqual(seen, [S.CONNECTED, S.STALLED, S.CONNECTED, S.STALLED, S.SERVER_LOST])
        self.assertEqual(len(threads), 1)
        self.assertNotIn(threading.get_native_id(), threads)

    def test_stall_timeout(self):
        with vortan.Client(stall_timeout=2.5) as client:
            self.assertEqual(client.stall_timeout, 2.5)
            for value, error in [(0, ValueError), (-1, ValueError), (float("nan"), ValueError), ("1", TypeError)]:
                with self.subTest(value=value), self.assertRaises(error):
                    client.stall_timeout = value
            self.assertEqual(client.stall_timeout, 2.5)
            with self.assertRaises(TypeError):
                client.on_state(3)


class Statistics(unittest.TestCase):
    def test_counters_equal_what_was_sent(self):
        server = vortan_testkit.Server(responses={"FrameRate": b"100\0"})
        self.addCleanup(server.stop)
        with client_for(server) as client:
            client.connect()
            server.send_frames(10, 500)
            server.send_frames(6, 500, first=15)  # frame numbers 11 to 14 never come
            self.assertEqual(len(take(client, 16)), 16)
            client.request("FrameRate")
            self.assertTrue(wait_until(lambda: client.statistics().clock_estimate_valid))
            stats = client.statistics()
        self.assertEqual((stats.frames_decoded, stats.frames_delivered, stats.frames_lost, stats.frames_refused),
                         (16, 16, 4, 0))
        self.assertEqual((stats.queue.received, stats.queue.taken, stats.queue.dropped), (16, 16, 0))
        self.assertGreaterEqual(stats.data_datagrams, 16)
        self.assertEqual(stats.connection_state, S.CONNECTED)
        self.assertGreaterEqual(stats.requests_answered, 1)
        self.assertGreater(stats.round_trip_seconds, 0)
        self.assertGreaterEqual(stats.seconds_since_last_frame, 0)

    def test_before_connecting_times_are_not_known(self):
        with vortan.Client() as client:
            stats = client.statistics()
        self.assertEqual((stats.connection_state, stats.frames_decoded), (S.DISCONNECTED, 0))
        self.assertIsNone(stats.seconds_since_last_frame)
        with self.assertRaises(vortan.ClosedError):
            client.statistics()


if __name__ == "__main__":
    unittest.main()
