"""The C interface: the loaded library, its records, prototypes and callbacks.

_library_file says which file is loaded; the Windows DLL is loaded with the
stdcall convention of its exports and callbacks.
"""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import POINTER, c_char, c_char_p, c_int32, c_uint8, c_uint16, c_uint32, c_void_p
from typing import Any, Optional

from . import _library_file
from ._library_file import printable
from .errors import LibraryNotFoundError, error_class

ERROR_TEXT_SIZE = 100  # the minimum tdUSBGetErrorString accepts; every message fits

_WINDOWS = os.name == "nt"
_FUNCTYPE = ctypes.WINFUNCTYPE if _WINDOWS else ctypes.CFUNCTYPE  # type: ignore[attr-defined]


class DeviceListEntry(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("serialNumber", c_char * 50),
        ("filler1", c_uint8 * 2),
        ("connectionState", c_int32),
        ("reserved", c_int32),
        ("reservedText", c_char * 100),
        ("vendorId", c_int32),
        ("productId", c_int32),
        ("versionNumber", c_int32),
        ("friendlyName", c_char * 255),
        ("deviceDescription", c_char * 255),
        ("productString", c_uint16 * 128),
        ("filler2", c_uint8 * 2),
        ("deviceId", c_int32),
    ]


class KeyIdentity(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("keyPresent", c_int32),
        ("status", c_char * 12),
        ("id", c_char * 13),
        ("familyCode", c_char * 3),
        ("crc", c_char * 3),
        ("reserved", c_uint8),
    ]


# The records are part of the binary interface; a wrong layout would let the
# library write past them.
assert ctypes.sizeof(DeviceListEntry) == 944 and DeviceListEntry.deviceId.offset == 940
assert ctypes.sizeof(KeyIdentity) == 36 and KeyIdentity.crc.offset == 32

MonitorCallback = _FUNCTYPE(None, POINTER(c_uint8), c_int32, c_int32)
KeyEventCallback = _FUNCTYPE(None, c_int32, POINTER(KeyIdentity))
EventEndCallback = _FUNCTYPE(None, c_int32)
NO_KEY_CALLBACK = KeyEventCallback()  # null function pointers
NO_END_CALLBACK = EventEndCallback()

_i32 = c_int32
_bytes = POINTER(c_uint8)
# name: (argument types); every function returns a signed 32-bit value.
PROTOTYPES: dict[str, tuple[Any, ...]] = {
    "DllMain": (c_void_p, c_uint32, c_void_p),
    "tdUSBDLLMain": (c_void_p, c_uint32, c_void_p),
    "tdUSBGetLibraryVersion": (c_char_p, _i32),
    "tdUSBGetLibraryPath": (c_char_p, _i32),
    "tdUSBSetDebugMode": (_i32, _i32),
    "tdUSBGetLastError": (),
    "tdUSBGetErrorString": (_i32, c_char_p, _i32),
    "tdUSBGetNumberOfDevices": (),
    "tdUSBScanDevices": (),
    "tdUSBGetDeviceList": (POINTER(DeviceListEntry), _i32),
    "tdUSBDoesDeviceExist": (_i32,),
    "tdUSBGetDeviceListIndex": (POINTER(DeviceListEntry), _i32),
    "tdUSBGetDevice": (_i32, POINTER(DeviceListEntry)),
    "tdUSBGetFreeDeviceID": (),
    "tdUSBConnectToDevice": (_i32,),
    "tdUSBDisconnectFromDevice": (_i32,),
    "tdUSBEnableMonitoring": (_i32, MonitorCallback),
    "tdUSBDisableMonitoring": (_i32,),
    "tdUSBGetKeyID": (_i32, POINTER(KeyIdentity)),
    "tdUSBGetKeyPageSize": (_i32,),
    "tdUSBGetNrOfPages": (_i32,),
    "tdUSBReadPageFromKey": (_i32, _i32, _bytes, _i32),
    "tdUSBWritePagesToKey": (_i32, _i32, _bytes, _i32),
    "tdUSBSetEventmode": (_i32, _i32, _i32, KeyEventCallback, EventEndCallback),
    "tdUSBSetLED": (_i32, _i32),
    "tdUSBSetSettingmode": (_i32, _i32),
    "tdUSBDeactivateTimeout": (_i32,),
    "tdUSBGetFirmwareVersion": (_i32, c_char_p, _i32),
    "tdUSBGetSerialNumber": (_i32, c_char_p, _i32),
    "tdUSBReadDataFromEEPROM": (_i32, _bytes, _i32),
    "tdUSBWriteDataToEEPROM": (_i32, _bytes, _i32),
    "tdUSBDeleteEEPROM": (_i32, c_char_p),
    "tdUSBReadBootLoaderVersion": (_i32, c_char_p, _i32),
    "tdUSBSetSoftwareUpdateFlag": (_i32,),
    "tdUSBResetTallidor": (_i32,),
    "tdUSBDeleteProgramMemory": (_i32, _bytes),
    "tdUSBWriteDataToProgramMemory": (_i32, _bytes, _bytes, _i32),
    "tdUSBReadDataFromProgramMemory": (_i32, _bytes, _bytes, _i32),
    "tdUSBSetSerialisation": (_i32,),
    "tdUSBResetSerialisation": (_i32,),
    "tdUSBWriteRawData": (_i32, _i32, _i32),
}
# The 32-bit Windows DLL exports the path function under its decorated name.
_OTHER_NAMES = {"tdUSBGetLibraryPath": ("_tdUSBGetLibraryPath@8",)}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_library_source = ""


def _export(library: ctypes.CDLL, name: str) -> Any:
    for exported in (name, *_OTHER_NAMES.get(name, ())):
        try:
            return library[exported]
        except AttributeError:
            continue
    return None


def _declare(library: ctypes.CDLL, source: str) -> None:
    """Declares the 41 functions; a file that lacks one is not this library."""
    for name, argtypes in PROTOTYPES.items():
        function = _export(library, name)
        if function is None:
            raise LibraryNotFoundError(f"{printable(source)} is not a TallidorUSB library: it has no {name}")
        function.restype = c_int32
        function.argtypes = argtypes
        setattr(library, name, function)


def library(simulator: bool = False) -> ctypes.CDLL:
    """The loaded library, with the prototypes of its functions declared.

    The first call loads it; without the environment variable, `simulator`
    chooses which file is looked for (the simulator module asks for it).
    """
    global _library, _library_source
    with _lock:
        if _library is None:
            loader = ctypes.WinDLL if _WINDOWS else ctypes.CDLL  # type: ignore[attr-defined]
            loaded, source = _library_file.load(simulator, loader)
            _declare(loaded, source)
            _library, _library_source = loaded, source
        return _library


def library_source() -> str:
    """Where the loaded library came from: a path, or the name the system's search found."""
    library()
    return _library_source


def error_message(code: int) -> str:
    text = ctypes.create_string_buffer(ERROR_TEXT_SIZE)
    if library().tdUSBGetErrorString(code, text, ERROR_TEXT_SIZE) != 0:
        return ""
    return decode(text.raw)


def raise_error(code: int, operation: str = "") -> None:
    raise error_class(code)(code, error_message(code), operation)


def check(result: int, operation: str) -> int:
    """The result of a call; a negative one raises its family's exception."""
    if result < 0:
        raise_error(result, operation)
    return result


def decode(raw: bytes) -> str:
    """A text from a fixed array of the library: up to its first NUL, if any."""
    return raw.split(b"\0", 1)[0].decode("utf-8", errors="replace")


def encode(text: str, what: str) -> bytes:
    """A caller's text as a terminated C string; a NUL inside would cut it short."""
    data = text.encode("utf-8")
    if b"\0" in data:
        raise ValueError(f"{what} must not contain a NUL character")
    return data


def byte_buffer(data: bytes) -> Any:
    """A library-readable copy of bytes, exactly as long as they are."""
    return (c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")
