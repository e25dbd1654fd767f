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
        self.assertEqual(d.marker_sets, [vortan.MarkerSetDescription("Set1", ["Set1_M1", "Set1_M2", "Set1_M3"]),
                                         vortan.MarkerSetDescription("Set2", [])])
        self.assertEqual([(b.name, b.id, b.parent_id, len(b.marker_positions)) for b in d.rigid_bodies],
                         [("Body1", 100001, -1, 3), ("Body2", 100002, -1, 0)])
        body = d.rigid_bodies[0]
        self.assertEqual(body.offset, (0.5, 1.5, -0.25))
        self.assertEqual(body.marker_positions, [(0, 0, 0), (0.5, 0.25, -0.125), (1, 0.5, -0.25)])
        self.assertEqual((body.marker_labels, body.marker_names), ([1, 2, 3], ["Body1_M1", "Body1_M2", "Body1_M3"]))
        skeleton = d.skeletons[0]
        self.assertEqual((skeleton.name, skeleton.id), ("Skeleton1", 200001))
        self.assertEqual([(b.name, b.id, b.parent_id) for b in skeleton.bones],
                         [("Skeleton1_Bone1", 300001, -1), ("Skeleton1_Bone2", 300002, 300001)])
        plate = d.force_plates[0]
        self.assertEqual((plate.id, plate.serial_number, plate.width, plate.origin),
                         (800001, "FP-1", f32(0.6), (0, 0.25, -0.5)))
        self.assertEqual(plate.calibration_matrix, tuple(tuple(r * 12 + c + 0.5 for c in range(12)) for r in range(12)))
        self.assertEqual(plate.corners, tuple(tuple(k * 3 + a - 0.25 for a in range(3)) for k in range(4)))
        self.assertEqual((plate.plate_type, plate.channel_data_type, plate.channel_names), (2, 3, ["Channel1", "Channel2"]))
        self.assertEqual(d.force_plates[1].channel_names, [])
        self.assertEqual(d.devices, [vortan.DeviceDescription(900001, "Device1", "DEV-1", 5, 6, ["Channel1", "Channel2"])])
        self.assertEqual(d.cameras, [vortan.CameraDescription("Camera1", (0, 3, -2), f32s(0, 0, 0.6, 0.8))])
        asset = d.assets[0]
        self.assertEqual((asset.name, asset.type, asset.id, [b.name for b in asset.rigid_bodies]),
                         ("Asset1", 1, 400001, ["Asset1_Body1"]))
        self.assertEqual(asset.markers, [vortan.MarkerDescription("Asset1_M1", 600001, (0.5, 1.5, -2.5), f32(0.014), 0),
                                         vortan.MarkerDescription("Asset1_M2", 600002, (0.75, 1.75, -2.25), f32(0.014), 1)])

    def test_older_versions_leave_out_what_they_do_not_send(self):
        with served((3, 0)) as (_, client):
            body = client.descriptions().rigid_bodies[0]
        self.assertEqual((body.name, len(body.marker_positions), body.marker_names), ("Body1", 3, []))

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

    def test_host_names_resolve(self):
        server = vortan_testkit.Server(multicast=False)
        self.addCleanup(server.stop)
        with vortan.Client("localhost", unicast=True, command_port=server.command_port, data_port=server.data_port,
                           local_interface="localhost") as client:
            client.connect()
            self.assertEqual(client.server_info().address, LOOPBACK)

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
            ({"host": "127.1"}, ValueError),
            ({"host": "no-such-host.invalid"}, ValueError),
            ({"local_interface": "0x7f000001"}, ValueError),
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
            self.assertIsNone(client.predicted_pose(100001))
            server.send_frames(40, 200)
            take(client, 40)
            pose = client.predicted_pose(100001, 0.01)
        self.assertEqual((pose.id, pose.name, pose.tracked), (100001, "Body1", True))

    def test_bad_arguments(self):
        with vortan.Client() as client:
            with self.assertRaises(TypeError):
                client.predicted_pose("1")
            with self.assertRaises(ValueError):
                client.predicted_pose(1, -0.01)


if __name__ == "__main__":
    unittest.main()
