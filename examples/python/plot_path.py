"""Plots the path of one rigid body seen from above (x and z; y is up), with matplotlib.

Usage: python3 plot_path.py BODY [SERVER] [--seconds S] [--output FILE.png] [connection options]
BODY is the rigid body's name or ID.
"""

import sys
import time

from stream import arguments, client_for


def main():
    parser = arguments(__doc__.splitlines()[0])
    parser.add_argument("body", help="the rigid body's name or ID")
    parser.add_argument("--output", help="save the plot to this file instead of showing it")
    parser.set_defaults(seconds=5.0)
    options = parser.parse_args()
    try:
        import matplotlib

        if options.output:
            matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
    except ImportError:
        print("this example needs matplotlib (Debian: apt-get install python3-matplotlib)", file=sys.stderr)
        return 1

    path = []
    with client_for(options) as client:
        client.connect()
        started = time.monotonic()
        for frame in client.frames(timeout=3):
            for body in frame.rigid_bodies:
                if body.tracked and options.body in (body.name, str(body.id)):
                    path.append(body.position)
            if time.monotonic() - started >= options.seconds:
                break
    if not path:
        print(f"no tracked rigid body {options.body!r} in {options.seconds} s", file=sys.stderr)
        return 1
    xs, _, zs = zip(*path)
    figure, axes = pyplot.subplots()
    axes.plot(xs, zs)
    axes.set_xlabel("x (m)")
    axes.set_ylabel("z (m)")
    axes.set_aspect("equal")
    axes.set_title(f"{options.body}: {len(path)} poses")
    if options.output:
        figure.savefig(options.output)
    else:
        pyplot.show()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
