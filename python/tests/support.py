"""What the package's tests share: a fake server with a Python client and a reference C++
client connected to it, frames as plain values, and bounded waits."""

import contextlib
import os
import subprocess
import threading
import time

import vortan
import vortan_testkit

LOOPBACK = "127.0.0.1"
VOR_REQUEST = 2
VOR_REQUEST_MODELDEF = 4
SIM = os.environ.get("VORTAN_SIM", "")


def wait_until(condition, timeout=5.0):
    """True once condition() holds, False when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def client_for(server, unicast=False, **options):
    return vortan.Client(
        LOOPBACK,
        unicast=unicast,
        command_port=server.command_port,
        data_port=server.data_port,
        multicast_group=server.multicast_group,
        local_interface=LOOPBACK,
        **options,
    )


@contextlib.contextmanager
def served(version=(4, 1), unicast=False, queue_size=256, **server_options):
    """A running fake server and a connected Python client of it."""
    server = vortan_testkit.Server(version=version, multicast=not unicast, **server_options)
    try:
        with client_for(server, unicast, queue_size=queue_size) as client:
            client.connect()
            yield server, client
    finally:
        server.stop()


def take(client, count, timeout=5.0):
    """Up to `count` frames, as many as arrive within `timeout` seconds."""
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        try:
            frames.append(client.next_frame(timeout=max(0.0, deadline - time.monotonic())))
        except vortan.Timeout:
            break
    return frames


def body_record(body):
    return (body.id, *body.position, *body.orientation, body.error, body.flags)


def marker_record(marker):
    return (marker.id, *marker.position, marker.size, marker.flags, marker.residual)


def analog_record(analog):
    return (analog.id, list(analog.channels))


def frame_record(frame):
    """A frame through the package's public attributes, in the reference client's form."""
    return {
        "frame_number": frame.frame_number,
        "timestamp": frame.timestamp,
        "raw_timecode": frame.raw_timecode,
        "stamps": (
            frame.camera_mid_exposure_timestamp,
            frame.camera_data_received_timestamp,
            frame.transmit_timestamp,
        ),
        "precise_time": frame.precise_time,
        "flags": frame.flags,
        "marker_sets": [(s.name, s.markers) for s in frame.marker_sets],
        "other_markers": frame.other_markers,
        "rigid_bodies": [body_record(b) for b in frame.rigid_bodies],
        "skeletons": [(s.id, [body_record(b) for b in s.bones]) for s in frame.skeletons],
        "assets": [
            (a.id, [body_record(b) for b in a.rigid_bodies], [marker_record(m) for m in a.markers]) for a in frame.assets
        ],
        "labeled_markers": [marker_record(m) for m in frame.labeled_markers],
        "force_plates": [analog_record(p) for p in frame.force_plates],
        "devices": [analog_record(d) for d in frame.devices],
    }


class RunningSim:
    """vortan-sim on loopback ports of its own, stopped with its process on exit."""

    def __init__(self, version="4.1", unicast=False, rate=200):
        self.command_port = vortan_testkit.free_udp_port()
        self.data_port = vortan_testkit.free_udp_port()
        arguments = [SIM, "--command-port", str(self.command_port), "--data-port", str(self.data_port),
                     "--rate", str(rate), "--version", version] + (["--unicast"] if unicast else [])
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = threading.Event()
        self.lines = []

        def read():
            for line in self.process.stdout:
                self.lines.append(line)
                if "serving protocol" in line:
                    ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not ready.wait(10):
            self.stop()
            raise RuntimeError(f"vortan-sim did not start: {self.lines} {self.process.stderr.read()}")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(10)
        self.process.stdout.close()
        self.process.stderr.close()
