"""The Python examples run against vortan-sim as a user would run them."""

import csv
import io
import os
import pathlib
import subprocess
import sys
import unittest

from support import SIM, RunningSim

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python"


@unittest.skipUnless(os.access(SIM, os.X_OK), "VORTAN_SIM names no vortan-sim executable")
class Examples(unittest.TestCase):
    def run_example(self, name, *arguments):
        sim = RunningSim(unicast=True)
        self.addCleanup(sim.stop)
        ports = ["--unicast", "--command-port", str(sim.command_port), "--data-port", str(sim.data_port)]
        return subprocess.run([sys.executable, str(EXAMPLES / name), *arguments, *ports], capture_output=True,
                              text=True, timeout=30, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))

    def test_stream_prints_the_bodies(self):
        result = self.run_example("stream.py", "--seconds", "1.5")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("connected to vortan-sim", result.stdout)
        self.assertRegex(result.stdout, r"frame \d+ \d\d:\d\d:\d\d:\d\d\.\d+: \d+\.\d Hz")

    def test_record_writes_a_row_per_body_and_frame(self):
        result = self.run_example("record_csv.py", "-", "--seconds", "0.5")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = list(csv.DictReader(io.StringIO(result.stdout)))
        self.assertTrue(rows)
        frames = {row["frame"] for row in rows}
        self.assertIn(f"{len(frames)} frames written", result.stderr)
        self.assertEqual(len(rows) % len(frames), 0)
        self.assertTrue(all(row["name"] for row in rows))


if __name__ == "__main__":
    unittest.main()
