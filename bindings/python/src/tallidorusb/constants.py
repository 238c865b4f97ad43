"""The library's result codes and enumerations."""

from __future__ import annotations

from enum import IntEnum

__all__ = ["ConnectionState", "ErrorCode", "Led"]


class ErrorCode(IntEnum):
    OK = 0
    NO_DEVICE = -1
    CANNOT_CONNECT = -4
    NOT_CONNECTED = -5
    WRONG_PAGE_SIZE = -6
    BUFFER_TOO_SMALL = -7
    WRONG_PASSWORD = -8
    BUSY = -10
    DEVICE_NOT_FOUND = -11
    UNKNOWN = -12
    ILLEGAL_DEVICE = -13
    WRONG_DATA_SIZE = -14
    READ = -15
    TIMEOUT = -16
    WRONG_PAGE_COUNT = -17
    WRONG_KEY_TYPE = -18
    EVENT_MODE = -19
    ILLEGAL_PAGE = -20
    WRITE = -21
    MULTIPLE_BOOTLOADERS = -22
    CORRUPT_DATA = -23
    NOT_IMPLEMENTED = -24
    NO_KEY = -25
    TOO_FEW_DATA = -26
    INDEX_OUT_OF_RANGE = -27
    ILLEGAL_COLOR = -28
    NULL_POINTER = -29


class ConnectionState(IntEnum):
    LOST = 0
    CLOSED = 1
    OPEN = 2


class Led(IntEnum):
    GREEN = 0
    RED = 1
    OFF = 2
