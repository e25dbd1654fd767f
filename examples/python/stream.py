"""Prints, once a second, the frame rate and the rigid-body poses a tracking server streams.

Usage: python3 stream.py [SERVER] [--unicast] [--command-port N] [--data-port N] [--seconds S]
"""

import argparse
import time

import vortan


def arguments(description):
    """The connection options every example takes."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("server", nargs="?", default="127.0.0.1", help="the server's IPv4 address")
    parser.add_argument("--unicast", action="store_true", help="ask for the frames by unicast")
    parser.add_argument("--command-port", type=int, default=1510)
    parser.add_argument("--data-port", type=int, default=1511)
    parser.add_argument("--seconds", type=float, default=None, help="stop after this long (default: Ctrl-C)")
    return parser


def client_for(options):
    return vortan.Client(options.server, unicast=options.unicast, command_port=options.command_port,
                         data_port=options.data_port)


def main():
    options = arguments(__doc__.splitlines()[0]).parse_args()
    with client_for(options) as client:
        client.connect()
        info = client.server_info()
        print(f"connected to {info.app_name} {'.'.join(map(str, info.app_version))} at {info.address},"
              f" protocol {info.protocol_version[0]}.{info.protocol_version[1]}")
        started = shown = time.monotonic()
        count = 0
        try:
            for frame in client.frames(timeout=3):
                count += 1
                now = time.monotonic()
                if now - shown >= 1:
                    print(f"frame {frame.frame_number} {frame.timecode}: {count / (now - shown):.1f} Hz")
                    for body in frame.rigid_bodies:
                        x, y, z = body.position
                        state = "" if body.tracked else " (not tracked)"
                        print(f"  {body.name or body.id}{state}: ({x:.3f}, {y:.3f}, {z:.3f})")
                    shown, count = now, 0
                if options.seconds is not None and now - started >= options.seconds:
                    break
        except vortan.Timeout:
            print("no frames for 3 s: is the server streaming?")
            return 1
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
