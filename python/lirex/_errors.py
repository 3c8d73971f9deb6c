"""Errors of the lirex package: every library result other than success."""

from __future__ import annotations

import builtins

#: The library's named result codes (``LIREX_RC_*``).
RESULT_NAMES: dict[int, str] = {
    0: "LIREX_RC_SUCCESS",
    1: "LIREX_RC_NACK",
    2: "LIREX_RC_STREAM_DISCONNECT_FAILED",
    3: "LIREX_RC_NOT_INITIALIZED",
    4: "LIREX_RC_EXCEPTION",
    8: "LIREX_RC_BT_RADIO_NOT_FOUND",
    10: "LIREX_RC_STREAM_CONTROL_FAILED",
    11: "LIREX_RC_FORMAT_NOT_SUPPORTED",
    12: "LIREX_RC_PCD_FORMAT_NOT_SUPPORTED",
    -1: "LIREX_RC_FAILURE",
    -2: "LIREX_RC_NOT_IMPLEMENTED",
    -4: "LIREX_RC_TIMEOUT",
    -5: "LIREX_RC_NO_TOF_PIPELINE",
    -6: "LIREX_RC_INVALID_ARG",
    -7: "LIREX_RC_STREAM_CREATE_FAILED",
    -8: "LIREX_RC_INCOMPLETE",
    -9: "LIREX_RC_ALREADY_OPEN",
    -10: "LIREX_RC_NOT_CONNECTED",
    -12: "LIREX_RC_CONTROL_LINK_FAILED",
    -13: "LIREX_RC_END_OF_STREAM",
}

#: The frame wait's result once a played recording has delivered its last frame.
END_OF_STREAM = -13

#: What to check when no module can be reached (the tool says the same).
NO_MODULE_HINT = (
    "is the module plugged in and readable? Install the udev rules (see the README), "
    "add yourself to the plugdev group and log in again; 'lirexctl list' shows what is reachable, "
    "and lirex.Library().open_virtual() runs without hardware"
)


def result_name(code: int) -> str:
    """The ``LIREX_RC_*`` name of a result, or ``"module status N"`` for a
    status byte the module passed through."""
    return RESULT_NAMES.get(code, f"module status {code}")


class Error(Exception):
    """A library call failed. ``code`` is the ``LIREX_RC`` value, ``name``
    its ``LIREX_RC_*`` name and ``context`` what was being done."""

    def __init__(self, code: int, context: str = "") -> None:
        self.code = code
        self.name = result_name(code)
        self.context = context
        text = f"{context}: {self.name} ({code})" if context else f"{self.name} ({code})"
        super().__init__(text)


class TimeoutError(Error, builtins.TimeoutError):  # noqa: A001 - mirrors the builtin on purpose
    """No reply or frame arrived within the time limit (code -4)."""


class NotConnectedError(Error, builtins.ConnectionError):
    """No open link, a link that was lost, or a stream that is not connected
    (codes -10 and 3)."""


class NoModuleError(NotConnectedError):
    """No module answers where one was asked for: none plugged in, none
    readable by this user, or none with the serial number given. The
    message says what to check."""

    def __init__(self, code: int, context: str = "") -> None:
        super().__init__(code, context)
        self.args = (f"{self.args[0]}; {NO_MODULE_HINT}",)


class EndOfStreamError(Error):
    """A played recording has delivered its last frame (code -13); a ``for``
    loop over the stream ends there instead."""


class InvalidArgumentError(Error, builtins.ValueError):
    """A value the library or the module does not accept (code -6)."""


class NackError(Error):
    """The module answered the command with a NACK (code 1)."""


class ModuleStatusError(Error):
    """The module answered with a non-zero status byte; ``status`` holds it
    as the module sent it (0..255)."""

    @property
    def status(self) -> int:
        """The status byte as the module sent it, 0..255."""
        return self.code & 0xFF


_BY_CODE: dict[int, type[Error]] = {
    -4: TimeoutError,
    -10: NotConnectedError,
    3: NotConnectedError,
    -6: InvalidArgumentError,
    1: NackError,
    END_OF_STREAM: EndOfStreamError,
}


def error_for(code: int, context: str = "") -> Error:
    """The exception for a library result."""
    kind = _BY_CODE.get(code)
    if kind is None:
        kind = Error if code in RESULT_NAMES else ModuleStatusError
    return kind(code, context)
