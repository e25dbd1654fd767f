"""The frame queues: drop-oldest when Python falls behind, latest(), frames() and aframes()."""

import asyncio
import threading
import time
import unittest

import vortan
from support import served, take, wait_until

SENT = 50


class DropOldest(unittest.TestCase):
    def test_a_consumer_that_sleeps_finds_the_newest_frames(self):
        with served(queue_size=8) as (server, client):
            # Nobody takes frames while the server sends.
            self.assertEqual(server.send_frames(SENT, 1000), SENT)
            self.assertTrue(wait_until(lambda: client.queue_stats().received == SENT))
            time.sleep(0.05)
            frames = take(client, SENT, timeout=0.5)
            stats = client.queue_stats()
        self.assertEqual([f.frame_number for f in frames], list(range(SENT - 7, SENT + 1)))
        self.assertEqual((stats.capacity, stats.dropped, stats.taken, stats.queued), (8, SENT - 8, 8, 0))

    def test_latest_takes_the_newest_and_keeps_it(self):
        with served() as (server, client):
            self.assertIsNone(client.latest())
            server.send_frames(10, 1000)
            self.assertTrue(wait_until(lambda: client.queue_stats().received == 10))
            newest = client.latest()
            again = client.latest()
            stats = client.queue_stats()
        self.assertEqual(newest.frame_number, 10)
        self.assertIs(again, newest)
        self.assertEqual((stats.taken, stats.skipped, stats.queued, stats.dropped), (1, 9, 0, 0))

    def test_a_slow_callback_loses_frames_but_never_holds_up_the_queue(self):
        called = []

        def slow(frame):
            called.append(frame.frame_number)
            time.sleep(0.02)

        with served(queue_size=8) as (server, client):
            client.on_frame(slow)
            server.send_frames(SENT, 1000)
            self.assertTrue(wait_until(lambda: client.queue_stats().received == SENT))
            self.assertTrue(wait_until(lambda: called and called[-1] == SENT))
            stats = client.queue_stats()
        # The queue for next_frame got every frame while the callback slept.
        self.assertEqual(stats.received, SENT)
        self.assertEqual(stats.callback_dropped, SENT - len(called))
        self.assertGreater(stats.callback_dropped, 0)
        self.assertEqual(called, sorted(called))

    def test_without_a_queue_frames_only_reach_the_callback(self):
        called = []
        with served(queue_size=0) as (server, client):
            client.on_frame(lambda frame: called.append(frame.frame_number))
            server.send_frames(5, 500)
            self.assertTrue(wait_until(lambda: len(called) == 5))
            with self.assertRaises(vortan.Error):
                client.next_frame(timeout=0)
            self.assertEqual(client.queue_stats().capacity, 0)


class Iteration(unittest.TestCase):
    def test_frames_in_order(self):
        with served() as (server, client):
            server.send_frames(5, 500)
            numbers = [frame.frame_number for _, frame in zip(range(5), client.frames(timeout=2))]
        self.assertEqual(numbers, [1, 2, 3, 4, 5])

    def test_frames_raises_timeout_when_none_come(self):
        with served() as (_, client):
            with self.assertRaises(vortan.Timeout):
                next(client.frames(timeout=0.1))

    def test_async_frames(self):
        async def first(client, count):
            numbers = []
            async for frame in client.aframes(timeout=2):
                numbers.append(frame.frame_number)
                if len(numbers) == count:
                    return numbers

        with served() as (server, client):
            sender = threading.Thread(target=server.send_frames, args=(5, 200))
            sender.start()
            try:
                numbers = asyncio.run(first(client, 5))
            finally:
                sender.join()
        self.assertEqual(numbers, [1, 2, 3, 4, 5])

    def test_async_frames_end_when_the_client_closes(self):
        async def all_frames(client):
            return [frame async for frame in client.aframes()]

        with served() as (_, client):
            threading.Timer(0.2, client.close).start()
            self.assertEqual(asyncio.run(all_frames(client)), [])

    def test_async_timeout(self):
        async def first(client):
            async for frame in client.aframes(timeout=0.2):
                return frame

        with served() as (_, client):
            with self.assertRaises(vortan.Timeout):
                asyncio.run(first(client))


if __name__ == "__main__":
    unittest.main()
