"""The library's log lines on the ``logging`` logger ``"lirex"``."""

from __future__ import annotations

import logging

from . import _native

logger = logging.getLogger("lirex")
# A library's logger stays silent until the application configures
# logging; without this, Python's last-resort handler would print the
# library's warnings and errors on standard error.
logger.addHandler(logging.NullHandler())

#: Level of the payload hex dumps, below DEBUG.
PAYLOAD = 5
logging.addLevelName(PAYLOAD, "PAYLOAD")

_TO_PYTHON = {0: PAYLOAD, 1: logging.DEBUG, 2: logging.INFO, 3: logging.WARNING, 4: logging.ERROR,
              5: logging.CRITICAL}


def _to_library_level(python_level: int) -> int:
    for library_level, level in sorted(_TO_PYTHON.items()):
        if python_level <= level:
            return library_level
    return 6


def _forward(level: int, message: str) -> None:
    logger.log(_TO_PYTHON.get(level, logging.INFO), message.rstrip("\n"))


def follow_logger_level() -> None:
    """Lets the library format only what the ``lirex`` logger will keep."""
    _native.set_log_level(_to_library_level(logger.getEffectiveLevel()))


def start_forwarding() -> None:
    """Sends the library's lines to the ``lirex`` logger."""
    _native.set_log_handler(_forward)


def stop_forwarding() -> None:
    """No more lines reach Python."""
    _native.set_log_handler(None)
