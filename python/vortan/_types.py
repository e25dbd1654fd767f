"""The package's plain records: what the server says about itself and its models, what
discovery finds, and the counters of a client's frame queues."""

from __future__ import annotations

import dataclasses
import enum
from typing import List, Optional, Tuple

Vector3 = Tuple[float, float, float]
Quaternion = Tuple[float, float, float, float]


class EulerOrder(enum.IntEnum):
    """Axis orders of :func:`vortan.quaternion_to_euler`: the letters name the axes in the
    order of the angles; s marks static axes, r rotating ones."""

    XYZs = 0
    XYXs = 1
    XZYs = 2
    XZXs = 3
    YZXs = 4
    YZYs = 5
    YXZs = 6
    YXYs = 7
    ZXYs = 8
    ZXZs = 9
    ZYXs = 10
    ZYZs = 11
    ZYXr = 12
    XYXr = 13
    YZXr = 14
    XZXr = 15
    XZYr = 16
    YZYr = 17
    ZXYr = 18
    YXYr = 19
    YXZr = 20
    ZXZr = 21
    XYZr = 22
    ZYZr = 23


class ConnectionState(enum.IntEnum):
    """A client's connection, as the library sees it."""

    DISCONNECTED = 0
    """Never connected, or closed."""
    CONNECTED = 1
    """Frames arrive (or none has been due yet: a new connection starts here)."""
    STALLED = 2
    """No frame for the stall timeout (1 s unless set)."""
    SERVER_LOST = 3
    """No frame and no answer to the clock's echo requests for three stall timeouts. The
    client stays connected and comes back to CONNECTED when frames do."""


class LogLevel(enum.IntEnum):
    """The levels of the library's log lines."""

    DEBUG = 1
    INFO = 2
    WARNING = 3
    ERROR = 4


@dataclasses.dataclass
class ServerInfo:
    """What a server told about itself."""

    present: bool
    """A server has been heard from."""
    host_name: str
    """The server computer's name; empty until its reverse lookup succeeds."""
    address: str
    app_name: str
    app_version: Tuple[int, int, int, int]
    protocol_version: Tuple[int, int, int, int]
    clock_frequency: int
    """Ticks per second of the server's clock; 0 when the server did not say."""
    has_connection_info: bool
    """The three fields below were sent."""
    data_port: int
    multicast: bool
    multicast_group: str


@dataclasses.dataclass
class DiscoveredServer:
    """A server found by :func:`vortan.discover`, as heard through one local interface."""

    local_address: str
    server_address: str
    command_port: int
    server: ServerInfo


@dataclasses.dataclass
class MarkerSetDescription:
    name: str
    marker_names: List[str]


@dataclasses.dataclass
class RigidBodyDescription:
    name: str
    id: int
    parent_id: int
    """The parent's ID, -1 for none."""
    offset: Vector3
    """The position relative to the parent."""
    marker_positions: List[Vector3]
    marker_labels: List[int]
    marker_names: List[str]
    """Empty when the server does not name markers."""


@dataclasses.dataclass
class SkeletonDescription:
    name: str
    id: int
    bones: List[RigidBodyDescription]


@dataclasses.dataclass
class ForcePlateDescription:
    id: int
    serial_number: str
    width: float
    length: float
    origin: Vector3
    calibration_matrix: Tuple[Tuple[float, ...], ...]
    """12 rows of 12 values."""
    corners: Tuple[Vector3, Vector3, Vector3, Vector3]
    plate_type: int
    channel_data_type: int
    channel_names: List[str]


@dataclasses.dataclass
class DeviceDescription:
    id: int
    name: str
    serial_number: str
    device_type: int
    channel_data_type: int
    channel_names: List[str]


@dataclasses.dataclass
class CameraDescription:
    name: str
    position: Vector3
    orientation: Quaternion


@dataclasses.dataclass
class MarkerDescription:
    name: str
    id: int
    position: Vector3
    size: float
    flags: int


@dataclasses.dataclass
class AssetDescription:
    name: str
    type: int
    id: int
    rigid_bodies: List[RigidBodyDescription]
    markers: List[MarkerDescription]


@dataclasses.dataclass
class Descriptions:
    """The models a server streams, by kind."""

    marker_sets: List[MarkerSetDescription]
    rigid_bodies: List[RigidBodyDescription]
    skeletons: List[SkeletonDescription]
    force_plates: List[ForcePlateDescription]
    devices: List[DeviceDescription]
    cameras: List[CameraDescription]
    assets: List[AssetDescription]


@dataclasses.dataclass
class QueueStats:
    """The counters of a client's frame queues, since the client was made.

    Frames reach :meth:`Client.next_frame` and its kin through a queue of ``capacity``
    frames that drops its oldest frame when a new one finds it full, so that the library
    never waits for Python; :meth:`Client.on_frame` callbacks have a queue of their own.
    """

    capacity: int
    queued: int
    """Frames waiting now."""
    received: int
    """Frames that entered the queue."""
    taken: int
    """Frames returned by next_frame, frames, aframes and latest."""
    dropped: int
    """Frames pushed out unread because the queue was full."""
    skipped: int
    """Older frames that latest() passed over."""
    callback_dropped: int
    """Frames the on_frame queue pushed out because the callback fell behind."""
    refused: int
    """Frames that could not be copied (never expected)."""


@dataclasses.dataclass
class Statistics:
    """How a client's connection is doing. The library's counts start from zero at connect();
    times are seconds, None where not known."""

    connection_state: ConnectionState
    command_datagrams: int
    """Datagrams read on the command channel (every answer of the server)."""
    data_datagrams: int
    """Datagrams read on the data channel (the frame stream)."""
    dropped_length_mismatch: int
    """Datagrams dropped: a size that disagrees with its header."""
    dropped_foreign_sender: int
    """Datagrams dropped: a sender other than the server."""
    dropped_read_failed: int
    dropped_out_of_memory: int
    frames_decoded: int
    frames_refused: int
    """Frames not decoded, for the three causes below."""
    refused_count_out_of_range: int
    refused_bytes_exceeded: int
    refused_no_server_version: int
    frames_delivered: int
    """Frames handed to the package, which queues them."""
    frames_lost: int
    """Frame numbers skipped by the stream."""
    frame_restarts: int
    """Times the numbering went back or jumped far ahead (never counted as loss)."""
    frames_duplicated: int
    requests_sent: int
    requests_answered: int
    requests_timed_out: int
    requests_refused: int
    """Requests the server answered as unknown."""
    echo_requests_sent: int
    echo_responses: int
    echo_responses_ignored: int
    clock_estimate_valid: bool
    """Whether the server's clock is estimated (it takes an answered echo request)."""
    round_trip_seconds: Optional[float]
    clock_offset_seconds: Optional[float]
    """The server's clock minus the local real-time clock."""
    clock_estimate_age_seconds: Optional[float]
    seconds_since_last_frame: Optional[float]
    frame_rate: float
    """Frames decoded in the last whole second."""
    latency_seconds: Optional[float]
    """The latest send-to-arrival latency of a frame (protocol 3.0 on, with a clock estimate)."""
    queue: QueueStats
    """The package's own counters of its frame queues."""
