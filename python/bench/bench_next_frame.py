"""The Python benchmark: a loop over next_frame on the medium frame, beside a C++ client of
the library on the same stream. vortan-py-bench-stream, a process of its own, serves the
stream on loopback and runs the C++ client.

  1. At 1000 Hz: frames lost, and the processor time of the Python loop's thread, of the
     process's other threads (the library's, which also copy each frame into the queue) and
     of the C++ client's threads, each in % of one core; beside the Python loop, a Python
     loop that receives the same multicast datagrams with a plain socket and nothing else.
  2. As fast as the server sends: the frames/s next_frame hands out, each frame's rigid-body
     and labeled-marker arrays read, against the frames/s the C++ client delivers.

Each frame's rigid-body and labeled-marker arrays are made into numpy arrays with
vortan.as_array when numpy is installed, else into memoryviews.

Usage: python3 bench_next_frame.py [BUILD_DIR], BUILD_DIR (default build-bench) a Release
build with the targets vortan_python and vortan-py-bench-stream built.
"""

import os
import socket
import struct
import subprocess
import sys
import threading
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
sys.path.insert(0, os.path.join(build, "python"))
import vortan  # noqa: E402

try:
    import numpy
except ImportError:
    numpy = None

SOURCE = os.path.join(build, "python", "bench", "vortan-py-bench-stream")


def read_arrays(frame):
    """What an application does with each frame before its own work: it takes the arrays."""
    view = vortan.as_array if numpy is not None else memoryview
    return view(frame.rigid_body_array), view(frame.labeled_marker_array)


def ran_nanoseconds():
    """Nanoseconds on a processor: of this thread, and of the process's other threads."""
    this = str(threading.get_native_id())
    mine = others = 0
    for thread in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{thread}/schedstat") as schedstat:
                ran = int(schedstat.read().split()[0])
        except OSError:
            continue
        if thread == this:
            mine += ran
        else:
            others += ran
    return mine, others


def start(mode, frames, rate):
    source = subprocess.Popen([SOURCE, mode, str(frames), str(rate)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    _, command_port, data_port = source.stdout.readline().split()
    return source, int(command_port), int(data_port)


def go(source):
    source.stdin.write("go\n")
    source.stdin.flush()


def run(mode, frames, rate):
    """Streams `frames` frames and loops over next_frame until the stream has ended."""
    source, command_port, data_port = start(mode, frames, rate)
    client = vortan.Client("127.0.0.1", unicast=mode == "unicast", command_port=command_port, data_port=data_port,
                           local_interface="127.0.0.1")
    client.connect()
    numbers = set()
    mine, others = ran_nanoseconds()
    go(source)
    first = last = None
    while True:
        try:
            frame = client.next_frame(timeout=0.5)
        except vortan.Timeout:
            break
        read_arrays(frame)
        numbers.add(frame.frame_number)
        last = time.perf_counter()
        first = first or last
    ended_mine, ended_others = ran_nanoseconds()
    stats = client.queue_stats()
    client.close()
    words = source.stdout.readline().split()
    source.wait()
    seconds = float(words[3])
    return {
        "sent": int(words[1]),
        "seconds": seconds,
        "received": len(numbers),
        "python_fps": (len(numbers) - 1) / (last - first) if last and last > first else 0,
        "loop_percent": 100 * (ended_mine - mine) / 1e9 / seconds,
        "library_percent": 100 * (ended_others - others) / 1e9 / seconds,
        "dropped": stats.dropped,
        "cxx_delivered": int(words[5]),
        "cxx_percent": 100 * int(words[7]) / 1e9 / seconds,
    }


def run_plain_socket(frames, rate):
    """% of one core of a Python loop receiving the multicast stream with a plain socket."""
    source, _, data_port = start("multicast", frames, rate)
    group = vortan._vortan.DEFAULT_MULTICAST_GROUP
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as plain:
        plain.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        plain.bind((group, data_port))
        membership = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("127.0.0.1"))
        plain.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        plain.settimeout(0.5)
        mine, _ = ran_nanoseconds()
        go(source)
        while True:
            try:
                plain.recv(65536)
            except socket.timeout:
                break
        ended, _ = ran_nanoseconds()
    seconds = float(source.stdout.readline().split()[3])
    source.wait()
    return 100 * (ended - mine) / 1e9 / seconds


def main():
    print(f"Python {sys.version.split()[0]}, arrays read {'with vortan.as_array' if numpy else 'through memoryview'}")
    for mode in ["multicast", "unicast"]:
        r = run(mode, 5000, 1000)
        print(f"{mode}, 1000 Hz, {r['sent']} frames: lost {r['sent'] - r['received']} (C++ client"
              f" {r['sent'] - r['cxx_delivered']}); % of one core: Python loop {r['loop_percent']:.1f}, library threads"
              f" {r['library_percent']:.1f}, process {r['loop_percent'] + r['library_percent']:.1f};"
              f" C++ client {r['cxx_percent']:.1f}")
    print(f"multicast, 1000 Hz, 5000 frames: a plain Python socket loop {run_plain_socket(5000, 1000):.1f} % of one core")
    for mode in ["multicast", "unicast"]:
        r = run(mode, 100000, 0)
        cxx_fps = r["cxx_delivered"] / r["seconds"]
        print(f"{mode}, as fast as sent ({r['sent'] / r['seconds']:.0f} frames/s): next_frame {r['python_fps']:.0f}"
              f" frames/s (queue dropped {r['dropped']}), C++ client {cxx_fps:.0f} frames/s, ratio"
              f" {r['python_fps'] / cxx_fps:.2f}")


if __name__ == "__main__":
    main()
