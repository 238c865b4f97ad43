"""Exceptions: one class per family of the library's result codes.

Every exception of a failed call carries the result code (``code``) and the
library's own message for it (``message``).
"""

from __future__ import annotations

from .constants import ErrorCode

__all__ = [
    "BadArgumentError",
    "BusyError",
    "CallbackError",
    "ConnectionStateError",
    "DeviceError",
    "KeyAccessError",
    "LibraryFileWarning",
    "LibraryNotFoundError",
    "TallidorError",
    "TransferError",
    "UnsupportedError",
    "error_class",
]


class TallidorError(Exception):
    """A call of the library failed."""

    def __init__(self, code: int, message: str, operation: str = "") -> None:
        self.code = code
        self.message = message
        self.operation = operation
        text = f"{message} ({code})"
        super().__init__(f"{operation}: {text}" if operation else text)


class BadArgumentError(TallidorError):
    """An argument was refused: a size, a page, an index, a colour."""


class ConnectionStateError(TallidorError):
    """The reader is unknown, gone, not connected, or in the wrong mode."""


class KeyAccessError(TallidorError):
    """No key lies on the reader, or its type has no usable memory."""


class DeviceError(TallidorError):
    """The reader refused a request or answered with something unusable."""


class TransferError(TallidorError):
    """A reply did not come in time, or a transfer failed."""


class BusyError(TallidorError):
    """Another thread holds the reader (a call from inside a monitor callback)."""


class UnsupportedError(TallidorError):
    """The library does not implement the function."""


class CallbackError(Exception):
    """A callback of this package's caller raised; the original is ``__cause__``.

    The exception never reaches the library's thread: it is kept and raised
    here, on the caller's side.
    """


class LibraryFileWarning(UserWarning):
    """TALLIDOR_USB_LIBRARY (or its old name) cannot name a file and is ignored: the library is searched for as
    without it. The program's environment should be mended; ``-W error::tallidorusb.LibraryFileWarning`` makes
    it an error.
    """


class LibraryNotFoundError(OSError):
    """The TallidorUSB library could not be loaded, or the file loaded is not the build asked for.

    The message says what was looked for and where, and how to name the file.
    """


_FAMILIES: dict[int, type[TallidorError]] = {}
for _family, _codes in (
    (
        BadArgumentError,
        (
            ErrorCode.WRONG_PAGE_SIZE,
            ErrorCode.BUFFER_TOO_SMALL,
            ErrorCode.WRONG_DATA_SIZE,
            ErrorCode.WRONG_PAGE_COUNT,
            ErrorCode.ILLEGAL_PAGE,
            ErrorCode.TOO_FEW_DATA,
            ErrorCode.INDEX_OUT_OF_RANGE,
            ErrorCode.ILLEGAL_COLOR,
            ErrorCode.NULL_POINTER,
        ),
    ),
    (
        ConnectionStateError,
        (
            ErrorCode.NO_DEVICE,
            ErrorCode.CANNOT_CONNECT,
            ErrorCode.NOT_CONNECTED,
            ErrorCode.DEVICE_NOT_FOUND,
            ErrorCode.ILLEGAL_DEVICE,
            ErrorCode.EVENT_MODE,
            ErrorCode.MULTIPLE_BOOTLOADERS,
        ),
    ),
    (KeyAccessError, (ErrorCode.WRONG_KEY_TYPE, ErrorCode.NO_KEY)),
    (DeviceError, (ErrorCode.WRONG_PASSWORD, ErrorCode.READ, ErrorCode.WRITE, ErrorCode.CORRUPT_DATA)),
    (TransferError, (ErrorCode.TIMEOUT, ErrorCode.UNKNOWN)),
    (BusyError, (ErrorCode.BUSY,)),
    (UnsupportedError, (ErrorCode.NOT_IMPLEMENTED,)),
):
    for _code in _codes:
        _FAMILIES[int(_code)] = _family


def error_class(code: int) -> type[TallidorError]:
    """The exception class of a result code's family (TallidorError for a code without one)."""
    return _FAMILIES.get(code, TallidorError)
