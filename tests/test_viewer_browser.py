"""vortan view in a real headless Chromium, driven by Selenium, against vortan-sim on loopback.

Runs only inside a network namespace of its own where loopback is the only interface: it
moves into one when it may (as root, with unshare), and skips itself (exit status 77)
otherwise, or when Chromium, its driver or Selenium is missing.

Usage: test_viewer_browser.py VORTAN_SIM VORTAN ARTIFACT_DIR
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

SKIPPED = 77
SIM_RATE = 120  # frames per second
WAIT = 15  # seconds; only a broken viewer makes a test wait this long

SIM_PATH = VORTAN_PATH = ARTIFACTS = None


def only_loopback():
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def enter_private_network():
    """Runs this script again in a network namespace of its own, or tells why it cannot."""
    if only_loopback():
        return None
    if os.geteuid() != 0 or not shutil.which("unshare") or os.environ.get("VORTAN_VIEW_UNSHARED"):
        return "no private network namespace here"
    os.environ["VORTAN_VIEW_UNSHARED"] = "1"
    script = 'ip link set lo up && exec "$@"'
    os.execvp("unshare", ["unshare", "-n", "sh", "-c", script, "sh", sys.executable, *sys.argv])
    return "unreachable"


class Process:
    """A tool running in the background; its output read line by line on a thread."""

    def __init__(self, arguments):
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_for_line(self, pattern):
        deadline = time.monotonic() + WAIT
        with self.changed:
            while True:
                for line in self.lines:
                    match = re.search(pattern, line)
                    if match:
                        return match
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    raise AssertionError(f"no line like {pattern!r}; it said: {self.lines}")
                self.changed.wait(left)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


def start_viewer(test):
    """vortan-sim on ports of its own, and vortan view connected to it on a port of its own."""
    sim = Process([SIM_PATH, "--unicast", "--rate", str(SIM_RATE), "--command-port", "0", "--data-port", "0"])
    test.addCleanup(sim.stop)
    ports = sim.wait_for_line(r"on 127\.0\.0\.1:(\d+), unicast from port (\d+)")
    view = Process([VORTAN_PATH, "view", "--unicast", "--command-port", ports[1], "--data-port", ports[2],
                    "--listen", "127.0.0.1:0"])
    test.addCleanup(lambda: test.assertEqual(view.stop(), 0, "vortan view stops cleanly at Ctrl-C"))
    url = view.wait_for_line(r"open (http://127\.0\.0\.1:\d+/) in a browser")[1]
    return sim, view, url


def start_browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    profile = tempfile.mkdtemp(prefix="vortan-view-chromium-")
    for argument in ["--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--no-first-run", f"--user-data-dir={profile}", "--window-size=1400,850",
                     # WebGL in software, for this page of our own only
                     "--enable-unsafe-swiftshader"]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver, profile


def png_pixels(png):
    """The RGBA rows of an 8-bit RGBA or RGB PNG, as bytes per row, unfiltered."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, data, width, height, channels = 8, b"", 0, 0, 0
    while at < len(png):
        size, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + size]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            data += body
        at += 12 + size
    raw = zlib.decompress(data)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                nearest = min((abs(estimate - left), 0, left), (abs(estimate - up), 1, up),
                              (abs(estimate - corner), 2, corner))[2]
                line[i] = (line[i] + nearest) & 0xFF
        rows.append(bytes(line))
        previous = line
    return rows, channels


def colours(png):
    rows, channels = png_pixels(png)
    return {row[i:i + 3] for row in rows[::4] for i in range(0, len(row), channels * 4)}


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.driver, cls.profile = start_browser()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def view(self):
        return self.driver.execute_script("return window.vortanView")

    def wait_until(self, condition, what):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.1)
        self.fail(f"{what} within {WAIT} s; the page holds {self.view()}")

    def open_page(self):
        self.sim, self.viewer, url = start_viewer(self)
        self.driver.get(url)
        self.wait_until(lambda: (self.view() or {}).get("connected"), "the page connects")

    def banner(self):
        return self.driver.execute_script(
            "const b = document.getElementById('banner'); return b.hidden ? null : [b.dataset.state, b.textContent]")


class Streaming(BrowserTest):
    def setUp(self):
        self.open_page()

    def test_the_scene_holds_the_three_bodies_and_their_markers_and_they_move(self):
        bodies = self.wait_until(lambda: len(self.view()["bodies"]) == 3 and self.view()["bodies"], "three bodies")
        self.assertEqual(sorted(b["name"] for b in bodies), ["Cart", "Drone", "Wand"])
        self.assertTrue(all(b["tracked"] for b in bodies))
        self.assertEqual(self.driver.find_element("id", "markers").text, "12 labeled, 0 unlabeled")
        labels = [e.text for e in self.driver.find_elements("css selector", "#scene .label")]
        self.assertEqual(sorted(labels), ["Cart", "Drone", "Wand"])
        time.sleep(1)
        later = {b["id"]: b["position"] for b in self.view()["bodies"]}
        for body in bodies:
            self.assertNotEqual(body["position"], later[body["id"]], body["name"])
        self.assertGreater(self.view()["frameNumber"], 0)

    def test_the_rate_shown_is_the_simulators(self):
        within = lambda: abs(self.view()["rate"] - SIM_RATE) <= 0.1 * SIM_RATE
        self.wait_until(within, f"a rate within 10 % of {SIM_RATE} Hz")
        time.sleep(1)
        self.assertTrue(within(), self.view()["rate"])
        self.assertIsNone(self.banner())

    def test_a_screenshot_shows_the_scene(self):
        self.wait_until(lambda: len(self.view()["bodies"]) == 3, "three bodies")
        time.sleep(1.5)  # a little history in the plots
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, "viewer.png")
        self.assertTrue(self.driver.save_screenshot(path))
        scene = self.driver.find_element("css selector", "#scene canvas").screenshot_as_png
        # A blank or failed canvas is one colour; the grid, bodies, markers and skeleton are many.
        self.assertGreater(len(colours(scene)), 20)


class SimulatorStops(BrowserTest):
    def test_stopping_the_simulator_shows_the_banner(self):
        self.open_page()
        self.wait_until(lambda: self.view()["frameNumber"] and self.banner() is None, "frames without a banner")
        self.assertEqual(self.sim.stop(), 0)
        state, text = self.wait_until(self.banner, "a banner")
        self.assertEqual(state, "stalled")
        self.assertIn("Stream stalled", text)
        state, text = self.wait_until(lambda: (self.banner() or [None])[0] == "serverLost" and self.banner(),
                                      "the server lost")
        self.assertIn("Server lost", text)
        self.assertTrue(self.view()["connected"], "the page's own stream stays open")


def main():
    global SIM_PATH, VORTAN_PATH, ARTIFACTS
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    SIM_PATH, VORTAN_PATH, ARTIFACTS = sys.argv[1:4]
    why = enter_private_network()
    if why is None and not (shutil.which("chromium") and shutil.which("chromedriver")):
        why = "chromium or chromedriver is missing"
    try:
        import selenium  # noqa: F401
    except ImportError:
        why = why or "Selenium is missing"
    if why:
        print(f"skipped: {why}")
        sys.exit(SKIPPED)
    result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
