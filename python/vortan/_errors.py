"""The package's exceptions: each carries the library's message and result code."""

import enum


class ErrorCode(enum.IntEnum):
    """The library's result codes."""

    OK = 0
    INTERNAL = 1
    NETWORK = 3
    OTHER = 4
    INVALID_ARGUMENT = 5
    INVALID_OPERATION = 6


class Error(Exception):
    """A failure of the library or of the package.

    ``message`` says what failed, in the library's own words where it gave any, and ``code``
    is the library's result code (an :class:`ErrorCode`).
    """

    def __init__(self, message: str, code: int = ErrorCode.OTHER):
        super().__init__(message)
        self.message = message
        try:
            self.code = ErrorCode(code)
        except ValueError:
            self.code = code

    def __reduce__(self):
        return type(self), (self.message, int(self.code))


class ConnectionError(Error):  # noqa: A001 - the package's own, beside the built-in one
    """Connecting failed, or the call needs a connected client."""


class Timeout(Error):
    """No frame or no answer came in time."""


class UnknownRequest(Error):
    """The server does not know the request."""


class ClosedError(Error):
    """The client has been closed."""
