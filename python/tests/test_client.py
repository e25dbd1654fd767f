"""The client's calls besides frames: descriptions, requests, server information, errors,
callbacks, closing and the GIL."""

import logging
import os
import signal
import struct
import threading
import time
import unittest

import vortan
import vortan_testkit
from support import LOOPBACK, VOR_REQUEST, served, take, wait_until


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def f32s(*values):
    return tuple(f32(v) for v in values)


class Descriptions(unittest.TestCase):
    def test_every_kind_as_the_server_describes_it(self):
        with served((4, 1)) as (_, client):
            d = client.descriptions()
        self.assertEqual(d.marker_sets, [vortan.MarkerSetDescription("set_a", ["a1", "a2", "a3"])])
        self.assertEqual([(b.name, b.id, b.parent_id) for b in d.rigid_bodies],
                         [("Body1", 1, -1), ("Body2", 2, 1), ("Body3", 3, -1)])
        body = d.rigid_bodies[1]
        self.assertEqual(body.offset, f32s(0.2, 0.2, -0.3))
        self.assertEqual(body.marker_positions, [f32s(0, 0.02, 0.03), f32s(0.01, 0.02, 0.03)])
        self.assertEqual((body.marker_labels, body.marker_names), ([1, 2], ["Body2_m1", "Body2_m2"]))
        skeleton = d.skeletons[0]
        self.assertEqual((skeleton.name, skeleton.id), ("Walker", 7))
        self.assertEqual([(b.name, b.parent_id) for b in skeleton.bones], [("Hips", -1), ("Spine", 1), ("Head", 2)])
        plate = d.force_plates[1]
        self.assertEqual((plate.id, plate.serial_number, plate.width, plate.origin), (2, "FP-2", f32(0.6), (2.0, 0, 0)))
        self.assertEqual((plate.calibration_matrix[1][2], plate.corners[3], plate.channel_names),
                         (3.5, (0, -0.5, 0), ["Fx", "Fy", "Fz"]))
        self.assertEqual(len(plate.calibration_matrix), 12)
        self.assertEqual(d.devices, [vortan.DeviceDescription(5, "EMG", "DEV-5", 3, 1, ["left", "right"])])
        self.assertEqual(d.cameras, [vortan.CameraDescription("Camera1", (1, 2, 3), f32s(0, 0, 0.6, 0.8))])
        asset = d.assets[0]
        self.assertEqual((asset.name, asset.type, asset.id, [b.name for b in asset.rigid_bodies]),
                         ("Prop", 1, 9, ["PropBody1", "PropBody2"]))
        self.assertEqual(asset.markers, [vortan.MarkerDescription("p1", 1, f32s(0.1, 0.2, 0.3), f32(0.01), 1)])

    def test_older_versions_leave_out_what_they_do_not_send(self):
        with served((3, 0)) as (_, client):
            body = client.descriptions().rigid_bodies[0]
        self.assertEqual((body.name, len(body.marker_positions), body.marker_names), ("Body1", 2, []))

    def test_without_an_answer_a_timeout(self):
        with served((4, 1)) as (server, client):
            server.stop()
            with self.assertRaises(vortan.Timeout) as raised:
                client.descriptions()
        self.assertIn("no response from server", raised.exception.message)
        self.assertEqual(raised.exception.code, vortan.ErrorCode.INTERNAL)


class Requests(unittest.TestCase):
    def test_answers_and_failures(self):
        with served(responses={"FrameRate": b"120\0"}) as (server, client):
            self.assertEqual(client.request("FrameRate"), b"120\0")
            with self.assertRaises(vortan.UnknownRequest) as raised:
                client.request("NoSuchCommand")
            self.assertEqual(raised.exception.code, vortan.ErrorCode.OTHER)
            sent = server.count(VOR_REQUEST)
            # Handled inside the library: nothing is sent and there is no answer.
            self.assertIsNone(client.request("SetPredictionParameter smoothing 0.3"))
            self.assertEqual(server.count(VOR_REQUEST), sent)

    def test_a_silent_server_times_out_after_every_attempt(self):
        with served(answer_requests=False) as (server, client):
            before = server.count(VOR_REQUEST)
            with self.assertRaises(vortan.Timeout) as raised:
                client.request("FrameRate", timeout=0.05, attempts=2)
            self.assertEqual(raised.exception.code, vortan.ErrorCode.NETWORK)
            self.assertTrue(wait_until(lambda: server.count(VOR_REQUEST) == before + 2))

    def test_bad_arguments(self):
        with served() as (_, client):
            for arguments, error in [
                ((5,), TypeError),
                (("",), ValueError),
                (("Frame\0Rate",), ValueError),
                (("FrameRate", "1"), TypeError),
                (("FrameRate", -1.0), ValueError),
                (("FrameRate", 0.1, 0), ValueError),
            ]:
                with self.subTest(arguments=arguments):
                    with self.assertRaises(error):
                        client.request(*arguments)


class ServerInformation(unittest.TestCase):
    def test_what_the_server_said(self):
        with served((3, 0), unicast=True) as (server, client):
            info = client.server_info()
        self.assertEqual((info.present, info.address, info.app_name), (True, LOOPBACK, "VortanFakeServer"))
        self.assertEqual((info.protocol_version, info.clock_frequency), ((3, 0, 0, 0), 10000000))
        self.assertEqual((info.has_connection_info, info.multicast, info.data_port), (True, False, server.data_port))


class Connecting(unittest.TestCase):
    def test_no_server_is_a_connection_error_in_the_librarys_words(self):
        client = vortan.Client(LOOPBACK, command_port=vortan_testkit.free_udp_port(), local_interface=LOOPBACK)
        with client, self.assertRaises(vortan.ConnectionError) as raised:
            client.connect()
        self.assertEqual(raised.exception.code, vortan.ErrorCode.NETWORK)
        self.assertIn("[Client] Timed out while connecting to server.", raised.exception.message)
        self.assertFalse(client.connected)

    def test_the_other_mode_is_refused(self):
        server = vortan_testkit.Server(multicast=True)
        self.addCleanup(server.stop)
        with vortan.Client(LOOPBACK, unicast=True, command_port=server.command_port) as client:
            with self.assertRaises(vortan.ConnectionError) as raised:
                client.connect()
        self.assertEqual(raised.exception.code, vortan.ErrorCode.INVALID_OPERATION)
        self.assertIn("Connection mode mismatch", raised.exception.message)

    def test_connecting_twice_is_refused(self):
        with served() as (_, client):
            with self.assertRaises(vortan.ConnectionError):
                client.connect()
            self.assertTrue(client.connected)

    def test_calls_that_need_a_connection(self):
        with vortan.Client() as client:
            for call in [client.server_info, client.descriptions, lambda: client.request("FrameRate")]:
                with self.assertRaises(vortan.ConnectionError):
                    call()

    def test_wrong_arguments(self):
        for options, error in [
            ({"host": 127001}, TypeError),
            ({"host": b"127.0.0.1"}, TypeError),
            ({"host": "localhost"}, ValueError),
            ({"unicast": 1}, TypeError),
            ({"command_port": "1510"}, TypeError),
            ({"data_port": 70000}, ValueError),
            ({"multicast_group": None}, TypeError),
            ({"local_interface": 7}, TypeError),
            ({"queue_size": -1}, ValueError),
            ({"queue_size": 2.5}, TypeError),
        ]:
            with self.subTest(options=options):
                with self.assertRaises(error):
                    vortan.Client(**options)


class Closing(unittest.TestCase):
    def test_closing_twice_and_every_call_after(self):
        with served() as (_, client):
            pass
        self.assertTrue(client.closed)
        client.close()
        calls = {
            "connect": client.connect,
            "next_frame": client.next_frame,
            "latest": client.latest,
            "frames": client.frames,
            "on_frame": lambda: client.on_frame(print),
            "server_info": client.server_info,
            "descriptions": client.descriptions,
            "request": lambda: client.request("FrameRate"),
            "predicted_pose": lambda: client.predicted_pose(1),
        }
        for name, call in calls.items():
            with self.subTest(call=name):
                with self.assertRaises(vortan.ClosedError):
                    call()

    def test_closing_from_another_thread_ends_a_wait_and_an_iteration(self):
        with served() as (_, client):
            threading.Timer(0.1, client.close).start()
            with self.assertRaises(vortan.ClosedError):
                client.next_frame(timeout=5)
        with served() as (_, client):
            threading.Timer(0.1, client.close).start()
            self.assertEqual(list(client.frames(timeout=5)), [])


class Callbacks(unittest.TestCase):
    def test_an_exception_is_logged_and_the_stream_goes_on(self):
        seen = []

        def callback(frame):
            seen.append(frame.frame_number)
            if frame.frame_number == 2:
                raise RuntimeError("deliberate")

        with served() as (server, client):
            with self.assertLogs("vortan", logging.ERROR) as logs:
                client.on_frame(callback)
                server.send_frames(5, 200)
                self.assertTrue(wait_until(lambda: len(seen) == 5))
        self.assertEqual(seen, [1, 2, 3, 4, 5])
        self.assertTrue(any("deliberate" in line and "on_frame" in line for line in logs.output), logs.output)

    def test_the_callback_runs_on_the_packages_thread_and_may_close_the_client(self):
        threads = []

        def callback(frame):
            threads.append(threading.current_thread().ident)
            client.close()

        with served() as (server, client):
            client.on_frame(callback)
            server.send_frames(3, 200)
            self.assertTrue(wait_until(lambda: client.closed))
        self.assertEqual(len(threads), 1)
        self.assertNotEqual(threads[0], threading.get_ident())

    def test_not_callable(self):
        with vortan.Client() as client:
            with self.assertRaises(TypeError):
                client.on_frame(42)


class Waiting(unittest.TestCase):
    def test_ctrl_c_interrupts_next_frame(self):
        with served() as (_, client):
            start = time.monotonic()
            timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
            timer.start()
            with self.assertRaises(KeyboardInterrupt):
                client.next_frame(timeout=10)
            timer.join()
            self.assertLess(time.monotonic() - start, 5)

    def test_waits_release_the_gil(self):
        counted = []
        done = threading.Event()

        def count():
            while not done.is_set():
                counted.append(None)

        with served(answer_requests=False) as (_, client):
            counter = threading.Thread(target=count)
            counter.start()
            progress = []
            try:
                for wait, failure in [
                    (lambda: client.next_frame(timeout=0.3), vortan.Timeout),
                    (lambda: client.request("FrameRate", timeout=0.1, attempts=3), vortan.Timeout),
                ]:
                    before = len(counted)
                    with self.assertRaises(failure):
                        wait()
                    progress.append(len(counted) - before)
            finally:
                done.set()
                counter.join()
        for steps in progress:
            self.assertGreater(steps, 1000)


class Prediction(unittest.TestCase):
    def test_the_first_request_starts_the_predictor(self):
        with served() as (server, client):
            self.assertIsNone(client.predicted_pose(1))
            server.send_frames(40, 200)
            take(client, 40)
            pose = client.predicted_pose(1, 0.01)
        self.assertEqual((pose.id, pose.name, pose.tracked), (1, "Body1", True))

    def test_bad_arguments(self):
        with vortan.Client() as client:
            with self.assertRaises(TypeError):
                client.predicted_pose("1")
            with self.assertRaises(ValueError):
                client.predicted_pose(1, -0.01)


if __name__ == "__main__":
    unittest.main()
