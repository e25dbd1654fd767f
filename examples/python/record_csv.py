"""Writes the rigid bodies of every frame to a CSV file, one row per body and frame:
frame,timestamp,id,name,x,y,z,qx,qy,qz,qw,error,tracked

Usage: python3 record_csv.py FILE [SERVER] [--unicast] [--command-port N] [--data-port N] [--seconds S]
"""

import csv
import sys
import time

import vortan
from stream import arguments, client_for


def main():
    parser = arguments(__doc__.splitlines()[0])
    parser.add_argument("file", help="the CSV file to write, - for standard output")
    options = parser.parse_args()
    frames = 0
    with client_for(options) as client:
        client.connect()
        output = sys.stdout if options.file == "-" else open(options.file, "w", newline="")
        try:
            writer = csv.writer(output)
            writer.writerow(["frame", "timestamp", "id", "name", "x", "y", "z", "qx", "qy", "qz", "qw", "error",
                             "tracked"])
            started = time.monotonic()
            for frame in client.frames(timeout=3):
                for body in frame.rigid_bodies:
                    writer.writerow([frame.frame_number, frame.timestamp, body.id, body.name or "", *body.position,
                                     *body.orientation, body.error, int(body.tracked)])
                frames += 1
                if options.seconds is not None and time.monotonic() - started >= options.seconds:
                    break
        except vortan.Timeout:
            print("no frames for 3 s: is the server streaming?", file=sys.stderr)
        except KeyboardInterrupt:
            pass
        finally:
            if output is not sys.stdout:
                output.close()
    print(f"{frames} frames written", file=sys.stderr)
    return 0 if frames else 1


if __name__ == "__main__":
    raise SystemExit(main())
