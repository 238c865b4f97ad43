"""Virtual readers for tests, through the simulator build of the library.

The first use of this module, before any other call of the package, loads
the simulator (libTallidorUSBSim.so.2, TallidorUSBSim.dll) where the package
would load the library for real readers: the file TALLIDOR_USB_LIBRARY
names, else beside the package, else through the system's search. Then plug
readers on its virtual bus:

    from tallidorusb import sim
    sim.set_time_divisor(20)
    with sim.VirtualReader(serial_number=7) as virtual:
        virtual.place_key("23", "0123456789AB", "5A")
        reader = tallidorusb.scan()[0]
"""

from __future__ import annotations

import ctypes
from ctypes import POINTER, c_char_p, c_int32, c_uint8, c_void_p
from typing import Any, Optional

from . import _library_file, _native
from ._native import library
from .errors import LibraryNotFoundError

__all__ = [
    "DEFAULT_ERASE_PASSWORD",
    "EEPROM_SIZE",
    "Fault",
    "ReplyStyle",
    "Trigger",
    "VirtualReader",
    "set_frame_time",
    "set_time_divisor",
]

EEPROM_SIZE = 64
DEFAULT_ERASE_PASSWORD = "tdsim-erase"


class Fault:
    """Reply faults of VirtualReader.set_fault."""

    NONE = 0
    NO_ANSWER = 1
    NOK = 2
    CUT_SHORT = 3
    LATE = 4
    WRONG_ECHO = 5
    WRONG_LENGTH = 6
    GARBAGE = 7


class Trigger:
    """What strikes before a counted report (VirtualReader.set_report_trigger)."""

    NONE = 0
    UNPLUG = 1
    STOP_ANSWERING = 2
    STALL_WRITES = 3


class ReplyStyle:
    SPLIT = 1
    EOT_BEFORE_KEY = 2
    OK_BEFORE_PAGE = 4


_i32, _ptr, _bytes = c_int32, c_void_p, POINTER(c_uint8)
# name: (result type, argument types)
_PROTOTYPES: dict[str, tuple[Any, tuple[Any, ...]]] = {
    "tdSimSetTimeDivisor": (None, (_i32,)),
    "tdSimSetFrameTime": (None, (_ptr, _i32)),
    "tdSimHoldOpen": (None, (_ptr, _i32)),
    "tdSimStallWrites": (None, (_ptr, _i32)),
    "tdSimDevicePath": (c_char_p, (_ptr,)),
    "tdSimSetReportTrigger": (None, (_ptr, _i32, _i32)),
    "tdSimReportCount": (_i32, (_ptr,)),
    "tdSimPlugReader": (_ptr, (_i32,)),
    "tdSimReaderDevice": (_ptr, (_ptr,)),
    "tdSimUnplugReader": (None, (_ptr,)),
    "tdSimReleaseReader": (None, (_ptr,)),
    "tdSimReaderCommandCount": (_i32, (_ptr,)),
    "tdSimReaderCommandText": (_i32, (_ptr, _i32, c_char_p, _i32)),
    "tdSimReaderClearLog": (None, (_ptr,)),
    "tdSimReaderSetSerialNumber": (None, (_ptr, _i32)),
    "tdSimReaderGetEeprom": (None, (_ptr, _bytes)),
    "tdSimReaderSetEeprom": (None, (_ptr, _bytes)),
    "tdSimReaderSetErasePassword": (None, (_ptr, c_char_p)),
    "tdSimReaderPlaceKey": (None, (_ptr, c_char_p, c_char_p, c_char_p)),
    "tdSimReaderRemoveKey": (None, (_ptr,)),
    "tdSimReaderGetKeyMemory": (_i32, (_ptr, _bytes, _i32)),
    "tdSimReaderSetKeyMemory": (_i32, (_ptr, _bytes, _i32)),
    "tdSimReaderLedState": (_i32, (_ptr,)),
    "tdSimReaderConfigMode": (_i32, (_ptr,)),
    "tdSimReaderTimeoutActive": (_i32, (_ptr,)),
    "tdSimReaderEventMode": (_i32, (_ptr,)),
    "tdSimReaderSetFirmwareVersion": (None, (_ptr, c_char_p)),
    "tdSimReaderEnterBootloader": (None, (_ptr,)),
    "tdSimReaderInBootloader": (_i32, (_ptr,)),
    "tdSimReaderSetBootloaderVersion": (None, (_ptr, c_char_p)),
    "tdSimReaderUpdateFlag": (_i32, (_ptr,)),
    "tdSimReaderGetProgramMemory": (_i32, (_ptr, _i32, _bytes, _i32)),
    "tdSimReaderSetProgramMemory": (_i32, (_ptr, _i32, _bytes, _i32)),
    "tdSimReaderSetReplyStyle": (None, (_ptr, _i32)),
    "tdSimReaderSetFault": (None, (_ptr, c_char_p, _i32, _i32, _i32)),
}
_declared: Optional[ctypes.CDLL] = None


def _sim() -> Any:
    """The loaded library with the simulator's functions declared."""
    global _declared
    lib = library(simulator=True)
    if _declared is not lib:
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                function = lib[name]
            except AttributeError:
                raise LibraryNotFoundError(
                    f"{_library_file.printable(_native.library_source())} is not the simulator build of "
                    f"TallidorUSB: it has no {name}; set {_library_file.VARIABLE} to the simulator library "
                    f"({_library_file.file_name(simulator=True)})"
                ) from None
            function.restype = restype
            function.argtypes = argtypes
        _declared = lib
    return lib


def set_time_divisor(divisor: int) -> None:
    """Every wait and sleep of the library lasts 1/divisor of its time (1: real time)."""
    _sim().tdSimSetTimeDivisor(divisor)


def set_frame_time(microseconds: int) -> None:
    """USB frame time of readers plugged from now on (0: answers at once)."""
    _sim().tdSimSetFrameTime(None, microseconds)


def _text(text: str, what: str) -> bytes:
    return _native.encode(text, what)


class VirtualReader:
    """A virtual reader on the simulator's bus; a context manager that releases it."""

    def __init__(self, serial_number: int = 1) -> None:
        if not 0 <= serial_number <= 0xFFFF:
            raise ValueError("a serial number is 0 to 65535")
        self._handle = _sim().tdSimPlugReader(serial_number)
        if not self._handle:
            raise RuntimeError("the simulator could not plug a reader")

    def __enter__(self) -> VirtualReader:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.release()

    def _live(self) -> int:
        if not self._handle:
            raise ValueError("the virtual reader has been released")
        return self._handle

    def release(self) -> None:
        """Unplugs and frees the reader (the next scan removes it from the library)."""
        if self._handle:
            _sim().tdSimReleaseReader(self._handle)
            self._handle = None

    def unplug(self) -> None:
        """Unplugs the reader's device; the model stays for inspection."""
        _sim().tdSimUnplugReader(self._live())

    @property
    def device_path(self) -> str:
        return _native.decode(_sim().tdSimDevicePath(_sim().tdSimReaderDevice(self._live())) or b"")

    def hold_open(self, held: bool) -> None:
        """Another program holds the reader open, so opening it fails."""
        _sim().tdSimHoldOpen(_sim().tdSimReaderDevice(self._live()), int(held))

    def stall_writes(self, stalled: bool) -> None:
        _sim().tdSimStallWrites(_sim().tdSimReaderDevice(self._live()), int(stalled))

    def set_report_trigger(self, report: int, action: int) -> None:
        """A Trigger action before the report-th report from now (1: the next)."""
        _sim().tdSimSetReportTrigger(_sim().tdSimReaderDevice(self._live()), report, action)

    # ---- What the host sent -------------------------------------------

    def commands(self) -> list[str]:
        """Every text command the reader received, in order."""
        lib, handle = _sim(), self._live()
        texts = []
        for index in range(lib.tdSimReaderCommandCount(handle)):
            length = lib.tdSimReaderCommandText(handle, index, None, 0)
            buffer = ctypes.create_string_buffer(max(length, 0) + 1)
            lib.tdSimReaderCommandText(handle, index, buffer, len(buffer))
            texts.append(_native.decode(buffer.raw))
        return texts

    def clear_log(self) -> None:
        _sim().tdSimReaderClearLog(self._live())

    # ---- Keys ---------------------------------------------------------

    def place_key(self, family_code: str, key_id: str, crc: str) -> None:
        """Puts a key on: "23" has 16 x 32 bytes, "14" 1 x 32, "37" 511 x 64, others none."""
        _sim().tdSimReaderPlaceKey(
            self._live(), _text(family_code, "family code"), _text(key_id, "key ID"), _text(crc, "CRC")
        )

    def remove_key(self) -> None:
        _sim().tdSimReaderRemoveKey(self._live())

    def key_memory(self) -> bytes:
        lib, handle = _sim(), self._live()
        size = lib.tdSimReaderGetKeyMemory(handle, None, 0)
        buffer = (c_uint8 * max(size, 1))()
        lib.tdSimReaderGetKeyMemory(handle, buffer, size)
        return bytes(buffer[:size])

    def set_key_memory(self, data: bytes) -> int:
        """Sets memory from the start; gives the number of bytes set."""
        return _sim().tdSimReaderSetKeyMemory(self._live(), _native.byte_buffer(bytes(data)), len(data))

    # ---- Reader state -------------------------------------------------

    def set_serial_number(self, serial_number: int) -> None:
        _sim().tdSimReaderSetSerialNumber(self._live(), serial_number)

    def eeprom(self) -> bytes:
        buffer = (c_uint8 * EEPROM_SIZE)()
        _sim().tdSimReaderGetEeprom(self._live(), buffer)
        return bytes(buffer)

    def set_eeprom(self, image: bytes) -> None:
        if len(image) != EEPROM_SIZE:
            raise ValueError("an EEPROM image has 64 bytes")
        _sim().tdSimReaderSetEeprom(self._live(), _native.byte_buffer(bytes(image)))

    def set_erase_password(self, password: str) -> None:
        _sim().tdSimReaderSetErasePassword(self._live(), _text(password, "the password"))

    @property
    def led_state(self) -> int:
        """The Led value last set, -1 when never set."""
        return _sim().tdSimReaderLedState(self._live())

    @property
    def config_mode(self) -> bool:
        return _sim().tdSimReaderConfigMode(self._live()) == 1

    @property
    def timeout_active(self) -> bool:
        return _sim().tdSimReaderTimeoutActive(self._live()) == 1

    @property
    def event_mode(self) -> bool:
        return _sim().tdSimReaderEventMode(self._live()) == 1

    def set_firmware_version(self, version: str) -> None:
        _sim().tdSimReaderSetFirmwareVersion(self._live(), _text(version, "version"))

    def set_reply_style(self, flags: int) -> None:
        """A combination of ReplyStyle flags."""
        _sim().tdSimReaderSetReplyStyle(self._live(), flags)

    def set_fault(self, trigger: str, fault: int, times: int = 1, delay_ms: int = 0) -> None:
        """Changes the next `times` replies (-1: until cleared) to the command `trigger` ("*": any)."""
        _sim().tdSimReaderSetFault(self._live(), _text(trigger, "trigger"), fault, times, delay_ms)

    # ---- Bootloader ---------------------------------------------------

    def enter_bootloader(self) -> None:
        """The reader re-enumerates in its bootloader."""
        _sim().tdSimReaderEnterBootloader(self._live())

    @property
    def in_bootloader(self) -> bool:
        return _sim().tdSimReaderInBootloader(self._live()) == 1

    def set_bootloader_version(self, version: str) -> None:
        if len(version) != 3:
            raise ValueError("a bootloader version has three characters")
        _sim().tdSimReaderSetBootloaderVersion(self._live(), _text(version, "version"))

    @property
    def update_flag(self) -> int:
        return _sim().tdSimReaderUpdateFlag(self._live())

    def program_memory(self, address: int, size: int) -> bytes:
        buffer = (c_uint8 * max(size, 1))()
        copied = _sim().tdSimReaderGetProgramMemory(self._live(), address, buffer, size)
        return bytes(buffer[: max(copied, 0)])

    def set_program_memory(self, address: int, data: bytes) -> int:
        return _sim().tdSimReaderSetProgramMemory(self._live(), address, _native.byte_buffer(bytes(data)), len(data))
