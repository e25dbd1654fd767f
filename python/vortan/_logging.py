"""Where the library's log lines go: to the logger "vortan" of the logging module, or to a
function of the application's."""

from __future__ import annotations

import logging
from typing import Callable, Optional

from . import _vortan
from ._types import LogLevel

logger = logging.getLogger("vortan")

_LOGGING_LEVELS = {
    LogLevel.DEBUG: logging.DEBUG,
    LogLevel.INFO: logging.INFO,
    LogLevel.WARNING: logging.WARNING,
    LogLevel.ERROR: logging.ERROR,
}


def _to_logging(level: int, message: str) -> None:
    logger.log(_LOGGING_LEVELS.get(level, logging.ERROR), "%s", message)


def set_log_callback(callback: Optional[Callable[[LogLevel, str], None]]) -> None:
    """Sends every log line of the library to ``callback(level, message)``.

    The callback runs on the package's thread "vortan-log", never on one of the library's
    threads, which therefore never wait for Python. ``None`` routes the lines back to the
    logger "vortan" of the logging module, where they go by default. The library does not
    filter by level.
    """
    if callback is None:
        _vortan.set_log_handler(_to_logging)
        return
    if not callable(callback):
        raise TypeError(f"the log callback must be callable or None, not {type(callback).__name__}")
    _vortan.set_log_handler(lambda level, message: callback(LogLevel(level), message))


def callback_failed(what: str, error: BaseException) -> None:
    """Logs an exception raised by an application's callback, which is not stopped by it."""
    logger.error("%s raised %s: %s", what, type(error).__name__, error, exc_info=(type(error), error, error.__traceback__))
