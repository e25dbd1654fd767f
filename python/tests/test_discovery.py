"""Discovery, which broadcasts: only inside a private network namespace with loopback alone,
which the test process enters itself when the system allows it."""

import ctypes
import fcntl
import os
import socket
import struct
import unittest

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


def bring_loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(probe, SIOCGIFFLAGS, request))[1]
        if not flags & IFF_UP:
            fcntl.ioctl(probe, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def enter_private_network():
    """True when the process is, or now is, in a network namespace with loopback alone. Run
    before any thread starts (the package starts one when imported): a namespace belongs to
    the thread that enters it and to the threads that thread starts later."""
    if [name for _, name in socket.if_nameindex()] != ["lo"]:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWNET) != 0:
            return False
    try:
        bring_loopback_up()
    except OSError:
        return False
    return [name for _, name in socket.if_nameindex()] == ["lo"]


PRIVATE = os.geteuid() == 0 and enter_private_network()

import vortan  # noqa: E402  (after entering the namespace)
import vortan_testkit  # noqa: E402


@unittest.skipUnless(PRIVATE, "discovery runs only in a private network namespace with loopback alone")
class Discovery(unittest.TestCase):
    def test_the_server_on_loopback_is_found(self):
        server = vortan_testkit.Server(version=(3, 1))
        self.addCleanup(server.stop)
        found = vortan.discover(timeout=0.5, command_port=server.command_port)
        self.assertEqual(len(found), 1)
        record = found[0]
        self.assertEqual((record.local_address, record.server_address, record.command_port),
                         ("127.0.0.1", "127.0.0.1", server.command_port))
        self.assertEqual((record.server.app_name, record.server.protocol_version[:2]), ("VortanFakeServer", (3, 1)))

    def test_nobody_answers(self):
        self.assertEqual(vortan.discover(timeout=0.2, command_port=vortan_testkit.free_udp_port()), [])

    def test_bad_arguments(self):
        for arguments, error in [((-1,), ValueError), (("1",), TypeError), ((0.1, 0), ValueError)]:
            with self.subTest(arguments=arguments), self.assertRaises(error):
                vortan.discover(*arguments)


if __name__ == "__main__":
    unittest.main()
