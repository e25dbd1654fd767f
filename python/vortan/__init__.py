"""vortan: live motion-capture data from a tracking server, in Python.

A :class:`Client` connects to one server and hands out its frames, pulled
(:meth:`Client.next_frame`, :meth:`Client.frames`, ``async for`` over :meth:`Client.aframes`,
:meth:`Client.latest`) or pushed to a callback (:meth:`Client.on_frame`)::

    import vortan

    with vortan.Client("127.0.0.1") as client:
        client.connect()
        for frame in client.frames():
            for body in frame.rigid_bodies:
                print(frame.frame_number, body.name, body.position)

A frame is a copy that stays valid. Its arrays are also views through the buffer protocol:
``numpy.asarray(frame.rigid_body_array)`` reads them in place, with named fields, when numpy
is installed (:func:`as_array` makes the same array faster); the package itself needs nothing
but the standard library.

The library's log goes to the logger "vortan" of the logging module, or to a function given
to :func:`set_log_callback`. Failures raise :class:`Error` and its subclasses, which carry
the library's message and result code.
"""

import atexit as _atexit
from typing import Sequence, Tuple

from . import _vortan
from ._arrays import as_array
from ._client import Client, close_all as _close_all, discover
from ._errors import ClosedError, ConnectionError, Error, ErrorCode, Timeout, UnknownRequest
from ._logging import set_log_callback
from ._types import (
    AssetDescription,
    CameraDescription,
    ConnectionState,
    Descriptions,
    DeviceDescription,
    DiscoveredServer,
    EulerOrder,
    ForcePlateDescription,
    LogLevel,
    MarkerDescription,
    MarkerSetDescription,
    QueueStats,
    RigidBodyDescription,
    ServerInfo,
    SkeletonDescription,
    Statistics,
)

Frame = _vortan.Frame
RigidBody = _vortan.RigidBody
Marker = _vortan.Marker
MarkerSet = _vortan.MarkerSet
Skeleton = _vortan.Skeleton
Asset = _vortan.Asset
Analog = _vortan.Analog
ArrayView = _vortan.ArrayView

library_version = _vortan.library_version
__version__ = ".".join(str(part) for part in library_version()[:3])


def quaternion_to_euler(
    quaternion: Sequence[float], order: EulerOrder = EulerOrder.XYZs
) -> Tuple[float, float, float]:
    """The three Euler angles, in radians, of a quaternion (qx, qy, qz, qw) for an axis order."""
    return _vortan.quaternion_to_euler(quaternion, int(order))


def decode_timecode(timecode: int, subframe: int = 0) -> Tuple[int, int, int, int, int]:
    """(hours, minutes, seconds, frames, subframe) of a packed timecode word."""
    return _vortan.decode_timecode(timecode, subframe)


def timecode_string(timecode: int, subframe: int = 0) -> str:
    """A packed timecode as hh:mm:ss:ff.s."""
    return _vortan.timecode_string(timecode, subframe)


def decode_id(combined_id: int) -> Tuple[int, int]:
    """(entity, member) of a combined ID: its upper 16 bits, signed, and its lower 16."""
    return _vortan.decode_id(combined_id)


def _shutdown() -> None:
    _close_all()
    _vortan.shutdown()


set_log_callback(None)
_atexit.register(_shutdown)

__all__ = [
    "Analog",
    "ArrayView",
    "Asset",
    "AssetDescription",
    "CameraDescription",
    "Client",
    "ClosedError",
    "ConnectionError",
    "ConnectionState",
    "Descriptions",
    "DeviceDescription",
    "DiscoveredServer",
    "Error",
    "ErrorCode",
    "EulerOrder",
    "ForcePlateDescription",
    "Frame",
    "LogLevel",
    "Marker",
    "MarkerDescription",
    "MarkerSet",
    "MarkerSetDescription",
    "QueueStats",
    "RigidBody",
    "RigidBodyDescription",
    "ServerInfo",
    "Skeleton",
    "SkeletonDescription",
    "Statistics",
    "Timeout",
    "UnknownRequest",
    "as_array",
    "decode_id",
    "decode_timecode",
    "discover",
    "library_version",
    "quaternion_to_euler",
    "set_log_callback",
    "timecode_string",
]
