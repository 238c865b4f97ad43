"""TallidorUSB for Python: Tallidor USB key readers through the TallidorUSB library.

    import tallidorusb
    with tallidorusb.scan()[0] as reader:
        print(reader.key().id, reader.read_page(0).hex())

The library is loaded on first use: the file TALLIDOR_USB_LIBRARY names
(TALLIDORUSB_LIBRARY is its old name), else libTallidorUSB.so.2 (TallidorUSB.dll
on Windows) beside this package, else through the system's library search.
The simulator module tallidorusb.sim looks for the simulator build instead.
"""

from __future__ import annotations

import ctypes

from . import _native
from ._native import library
from .arrivals import ReaderChange, ReaderChanges, ReaderWatcher, reader_changes, watch_readers
from .constants import ConnectionState, ErrorCode, Led
from .errors import (
    BadArgumentError,
    BusyError,
    CallbackError,
    ConnectionStateError,
    DeviceError,
    KeyAccessError,
    LibraryFileWarning,
    LibraryNotFoundError,
    TallidorError,
    TransferError,
    UnsupportedError,
    error_class,
)
from .reader import Geometry, KeyEvent, KeyEvents, KeyIdentity, Reader, ReaderInfo, readers, scan

__all__ = [
    "BadArgumentError",
    "BusyError",
    "CallbackError",
    "ConnectionState",
    "ConnectionStateError",
    "DeviceError",
    "ErrorCode",
    "Geometry",
    "KeyAccessError",
    "KeyEvent",
    "KeyEvents",
    "KeyIdentity",
    "Led",
    "LibraryFileWarning",
    "LibraryNotFoundError",
    "Reader",
    "ReaderChange",
    "ReaderChanges",
    "ReaderInfo",
    "ReaderWatcher",
    "TallidorError",
    "TransferError",
    "UnsupportedError",
    "device_count",
    "error_class",
    "error_message",
    "free_device_id",
    "last_error",
    "library",
    "library_path",
    "library_version",
    "reader_changes",
    "readers",
    "scan",
    "watch_readers",
]

_TEXT_SIZE = 1024


def _library_text(name: str) -> str:
    buffer = ctypes.create_string_buffer(_TEXT_SIZE)
    _native.check(getattr(library(), name)(buffer, _TEXT_SIZE), name)
    return _native.decode(buffer.raw)


def library_version() -> str:
    return _library_text("tdUSBGetLibraryVersion")


def library_path() -> str:
    """The file the library was loaded from."""
    return _library_text("tdUSBGetLibraryPath")


def last_error() -> int:
    """The process-wide last error (any thread's last call may have set it)."""
    return library().tdUSBGetLastError()


def error_message(code: int) -> str:
    """The library's message for a result code."""
    return _native.error_message(code)


def device_count() -> int:
    return library().tdUSBGetNumberOfDevices()


def free_device_id() -> int:
    """The ID the next new reader will get."""
    return library().tdUSBGetFreeDeviceID()
