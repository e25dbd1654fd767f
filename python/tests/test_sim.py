"""Against the simulated server, vortan-sim, run as a process of its own."""

import os
import unittest

import vortan
import vortan_testkit
from support import LOOPBACK, SIM, RunningSim, frame_record, take, wait_until

RATE = 200


@unittest.skipUnless(os.access(SIM, os.X_OK), "VORTAN_SIM names no vortan-sim executable")
class AgainstTheSimulatedServer(unittest.TestCase):
    def connected(self, version, unicast):
        sim = RunningSim(version, unicast, RATE)
        self.addCleanup(sim.stop)
        reference = vortan_testkit.ReferenceClient()
        self.addCleanup(reference.close)
        reference.connect(sim.command_port, sim.data_port, unicast, vortan._vortan.DEFAULT_MULTICAST_GROUP)
        client = vortan.Client(LOOPBACK, unicast=unicast, command_port=sim.command_port, data_port=sim.data_port,
                               local_interface=LOOPBACK)
        self.addCleanup(client.close)
        client.connect()
        return client, reference

    def test_frames_equal_the_librarys(self):
        for version, unicast in [("4.1", False), ("3.0", True)]:
            with self.subTest(version=version, unicast=unicast):
                client, reference = self.connected(version, unicast)
                frames = take(client, 40)
                self.assertEqual(len(frames), 40)
                last = frames[-1].frame_number
                self.assertTrue(wait_until(lambda: reference.frames()[-1]["frame_number"] >= last))
                expected = {record["frame_number"]: record for record in reference.frames()}
                for frame in frames:
                    self.assertEqual(frame_record(frame), expected[frame.frame_number])

    def test_requests_descriptions_and_names(self):
        client, _ = self.connected("4.1", False)
        self.assertEqual(client.request("FrameRate"), f"{RATE}\0".encode())
        descriptions = client.descriptions()
        names = {body.id: body.name for body in descriptions.rigid_bodies}
        frame = client.next_frame(timeout=2)
        self.assertTrue(frame.rigid_bodies)
        self.assertEqual([body.name for body in frame.rigid_bodies], [names[body.id] for body in frame.rigid_bodies])
        self.assertEqual(client.server_info().app_name, "vortan-sim")


if __name__ == "__main__":
    unittest.main()
