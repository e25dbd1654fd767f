"""The client: one connection to one tracking server."""

from __future__ import annotations

import asyncio
import ipaddress
import socket
import time
import weakref
from typing import AsyncIterator, Callable, Iterator, List, Optional

from . import _vortan
from ._errors import ClosedError, Error, Timeout
from ._types import ConnectionState, Descriptions, DiscoveredServer, QueueStats, ServerInfo, Statistics

Frame = _vortan.Frame
RigidBody = _vortan.RigidBody

# Every client not yet closed, so that interpreter exit closes them before Python goes away
# under their threads.
_open_clients: "weakref.WeakSet[Client]" = weakref.WeakSet()

_MAX_QUEUE_SIZE = 16384
_INFINITY = float("inf")
# How long one wait of aframes() lasts before it looks at the loop again.
_ASYNC_SLICE = 0.1


def _text(name: str, value: object, optional: bool = False) -> str:
    if value is None and optional:
        return ""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str{' or None' if optional else ''}, not {type(value).__name__}")
    return value


def _address(name: str, value: object, optional: bool = False) -> str:
    """An IPv4 address in dotted form, or a host name resolved to one."""
    text = _text(name, value, optional)
    if not text:
        return text
    try:
        return str(ipaddress.IPv4Address(text))
    except ValueError:
        pass
    # A number in another form ("127.1", "0x7f000001") is a mistake, not a name.
    if all(c in "0123456789." for c in text) or text.lower().startswith("0x"):
        raise ValueError(f"{name} must be an IPv4 address in dotted form or a host name, not {text!r}")
    try:
        found = socket.getaddrinfo(text, None, socket.AF_INET, socket.SOCK_DGRAM)
    except (socket.gaierror, UnicodeError) as error:
        reason = getattr(error, "strerror", None) or str(error)
        raise ValueError(f"{name}: {text!r} does not resolve to an IPv4 address ({reason})") from None
    return found[0][4][0]


def _whole(name: str, value: object, lowest: int, highest: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not lowest <= value <= highest:
        raise ValueError(f"{name} must lie from {lowest} to {highest}, not {value}")
    return value


def _seconds(name: str, value: object, optional: bool = False) -> float:
    """A time in seconds; -1 for None where None means without limit."""
    if value is None and optional:
        return -1.0
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds{' or None' if optional else ''}, not {type(value).__name__}")
    if not 0 <= value < _INFINITY:
        raise ValueError(f"{name} must be 0 or more seconds, not {value}")
    return float(value)


class Client:
    """A connection to one tracking server, by multicast or unicast.

    Nothing happens until :meth:`connect`. Frames then arrive on the library's threads,
    which copy each one into a queue of ``queue_size`` frames (0: no queue) that drops its
    oldest frame when Python falls behind; :meth:`next_frame`, :meth:`frames`,
    :meth:`aframes` and :meth:`latest` take them from there, and :meth:`queue_stats` counts
    what was dropped. :meth:`on_frame` has frames pushed to a callback instead.

    :attr:`state` tells whether frames arrive, :meth:`on_state` reports its every change, and
    :meth:`statistics` counts what the connection received, dropped, decoded and lost.

    Every call that waits releases the GIL. :meth:`close` disconnects, and a client used as
    a context manager closes on exit; after that every call raises :class:`ClosedError`.
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        unicast: bool = False,
        command_port: int = _vortan.DEFAULT_COMMAND_PORT,
        data_port: int = _vortan.DEFAULT_DATA_PORT,
        multicast_group: str = _vortan.DEFAULT_MULTICAST_GROUP,
        local_interface: Optional[str] = None,
        queue_size: int = 256,
        stall_timeout: float = 1.0,
    ):
        """``host`` is the server's IPv4 address, or a host name that resolves to one (as the
        addresses below may be; a name is resolved here, once). ``unicast`` asks for the frames
        to be sent to this client alone instead of to ``multicast_group``. The ports are the
        server's; ``local_interface`` is the address of the local interface to use, by default
        the one the route to the server leaves through. ``stall_timeout`` is
        :attr:`stall_timeout`."""
        self._host = _address("host", host)
        if not isinstance(unicast, bool):
            raise TypeError(f"unicast must be a bool, not {type(unicast).__name__}")
        self._unicast = unicast
        self._command_port = _whole("command_port", command_port, 0, 65535)
        self._data_port = _whole("data_port", data_port, 0, 65535)
        self._multicast_group = _address("multicast_group", multicast_group)
        self._local_interface = _address("local_interface", local_interface, optional=True)
        self._native = _vortan.ClientBinding(_whole("queue_size", queue_size, 0, _MAX_QUEUE_SIZE))
        _open_clients.add(self)
        self.stall_timeout = stall_timeout

    def __repr__(self) -> str:
        state = "closed" if self.closed else "connected" if self._native.connected else "not connected"
        mode = "unicast" if self._unicast else "multicast"
        return f"<vortan.Client {self._host}:{self._command_port} {mode}, {state}>"

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._native.closed

    @property
    def connected(self) -> bool:
        return not self._native.closed and self._native.connected

    @property
    def state(self) -> ConnectionState:
        """The connection's state: DISCONNECTED, CONNECTED, STALLED or SERVER_LOST."""
        return ConnectionState(self._native.state)

    @property
    def stall_timeout(self) -> float:
        """Seconds without a frame after which the connection is STALLED."""
        return self._stall_timeout

    @stall_timeout.setter
    def stall_timeout(self, seconds: float) -> None:
        seconds = _seconds("stall_timeout", seconds)
        if seconds <= 0:
            raise ValueError("stall_timeout must be more than 0 seconds")
        self._native.set_stall_timeout(seconds)
        self._stall_timeout = seconds

    def connect(self) -> None:
        """Connects to the server and fetches its descriptions, so that frames name their rigid
        bodies and skeletons. Raises :class:`ConnectionError` with the library's reason when
        the server does not answer or streams in the other mode."""
        self._native.connect(
            self._host, self._unicast, self._command_port, self._data_port, self._multicast_group, self._local_interface
        )
        try:
            self._native.descriptions()
        except Error:
            pass  # frames then come without names; descriptions() may be asked again

    def close(self) -> None:
        """Disconnects and stops the callback thread. Closing again does nothing."""
        self._native.close()
        _open_clients.discard(self)

    def next_frame(self, timeout: Optional[float] = 1.0) -> Frame:
        """The oldest frame in the queue, waiting up to ``timeout`` seconds (None: without
        limit) for one; raises :class:`Timeout` when none comes. Ctrl-C interrupts the wait."""
        frame = self._native.wait_frame(_seconds("timeout", timeout, optional=True))
        if frame is None:
            raise Timeout(f"no frame within {timeout} s")
        return frame

    def latest(self) -> Optional[Frame]:
        """The newest frame: it takes every queued frame and returns the last, or when none is
        queued the one it returned before; None before the first frame."""
        return self._native.latest()

    def frames(self, timeout: Optional[float] = None) -> Iterator[Frame]:
        """Iterates over the frames as they arrive, until the client is closed. With a
        ``timeout``, raises :class:`Timeout` when no frame comes for that long."""
        seconds = _seconds("timeout", timeout, optional=True)
        if self.closed:
            raise ClosedError("the client is closed")
        return self._iterate(seconds)

    def _iterate(self, seconds: float) -> Iterator[Frame]:
        while True:
            try:
                frame = self._native.wait_frame(seconds)
            except ClosedError:
                return
            if frame is None:
                raise Timeout(f"no frame within {seconds} s")
            yield frame

    async def aframes(self, timeout: Optional[float] = None) -> AsyncIterator[Frame]:
        """``async for frame in client.aframes():`` the frames as they arrive, until the client
        is closed; with a ``timeout``, raises :class:`Timeout` when no frame comes for that
        long. The waiting happens on a worker thread of the event loop, never on the loop."""
        seconds = _seconds("timeout", timeout, optional=True)
        if self.closed:
            raise ClosedError("the client is closed")
        loop = asyncio.get_running_loop()
        last = time.monotonic()
        while True:
            try:
                frame = self._native.wait_frame(0)
                if frame is None:
                    await loop.run_in_executor(None, self._native.wait_ready, _ASYNC_SLICE)
                    if seconds >= 0 and time.monotonic() - last > seconds:
                        raise Timeout(f"no frame within {seconds} s")
                    continue
            except ClosedError:
                return
            last = time.monotonic()
            yield frame

    def on_frame(self, callback: Optional[Callable[[Frame], None]]) -> None:
        """Calls ``callback(frame)`` for every frame, on the package's thread "vortan-frames"
        with the GIL taken; None stops it. The frames reach it through a queue of their own
        (as large as the client's, or 256 without one) that drops the oldest when the callback
        falls behind. An exception in the callback is logged to the logger "vortan" and the
        stream goes on. The callback may call the client, also close() it."""
        if callback is not None and not callable(callback):
            raise TypeError(f"the frame callback must be callable or None, not {type(callback).__name__}")
        self._native.set_frame_callback(callback)

    def on_state(self, callback: Optional[Callable[[ConnectionState], None]]) -> None:
        """Calls ``callback(state)`` once for each change of :attr:`state`, in order, on the
        package's thread "vortan-state" with the GIL taken; None stops it. An exception in the
        callback is logged to the logger "vortan"."""
        if callback is not None and not callable(callback):
            raise TypeError(f"the state callback must be callable or None, not {type(callback).__name__}")
        self._native.set_state_callback(callback)

    def statistics(self) -> Statistics:
        """The connection's counters and times, with those of the frame queues."""
        return self._native.statistics()

    def server_info(self) -> ServerInfo:
        """What the connected server told about itself."""
        return self._native.server_info()

    def descriptions(self) -> Descriptions:
        """Asks the server for its descriptions (3 attempts of 100 ms); frames taken from then
        on name their bodies and skeletons by them. Raises :class:`Timeout` without an answer."""
        return self._native.descriptions()

    def request(self, command: str, timeout: float = 0.1, attempts: int = 3) -> Optional[bytes]:
        """Sends a text request, such as ``"FrameRate"``, up to ``attempts`` times, waiting
        ``timeout`` seconds for the answer after each, and returns the answer's bytes (a text
        answer ends in a NUL byte). Returns None for the commands the library handles itself
        (SetPredictionParameter). Raises :class:`Timeout` without an answer and
        :class:`UnknownRequest` when the server does not know the request."""
        _text("command", command)
        if not command or "\0" in command:
            raise ValueError("the command must be a non-empty text without NUL characters")
        seconds = _seconds("timeout", timeout)
        if seconds < 0.001:
            raise ValueError(f"timeout must be at least 0.001 s, not {timeout}")
        return self._native.request(command, seconds, _whole("attempts", attempts, 1, 1000))

    def predicted_pose(self, rigid_body_id: int, seconds: float = 0.0) -> Optional[RigidBody]:
        """The pose of a rigid body predicted ``seconds`` from now. The first request for a body
        starts its predictor and returns None, as every request does while it has no pose."""
        return self._native.predicted_pose(
            _whole("rigid_body_id", rigid_body_id, -(2**31), 2**31 - 1), _seconds("seconds", seconds)
        )

    def queue_stats(self) -> QueueStats:
        """The counters of the frame queues."""
        return self._native.queue_stats()


def discover(timeout: float = 1.0, command_port: int = _vortan.DEFAULT_COMMAND_PORT) -> List[DiscoveredServer]:
    """Looks for servers on every running IPv4 interface for ``timeout`` seconds (the whole
    time, however soon they answer) and returns each one found, once per interface it answered
    through. Ctrl-C interrupts the search."""
    return _vortan.discover(_seconds("timeout", timeout), _whole("command_port", command_port, 1, 65535))


def close_all() -> None:
    """Closes every client still open: at interpreter exit, before Python goes away under
    their threads."""
    for client in list(_open_clients):
        client.close()
