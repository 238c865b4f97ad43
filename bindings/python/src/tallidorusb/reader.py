"""Readers: discovery, the connection, keys, event watches and reader memory."""

from __future__ import annotations

import ctypes
import queue
import threading
from dataclasses import dataclass
from typing import Any, Callable, Iterator, Optional

from . import _native
from ._native import DeviceListEntry, EventEndCallback, KeyEventCallback, MonitorCallback, check, library
from .constants import ConnectionState, ErrorCode, Led
from .errors import CallbackError

__all__ = ["Geometry", "KeyEvent", "KeyEvents", "KeyIdentity", "Reader", "ReaderInfo", "readers", "scan"]

EEPROM_SIZE = 64
PROGRAM_WRITE_LIMIT = 16  # data bytes of one bootloader write
PROGRAM_READ_LIMIT = 61  # data bytes one bootloader answer carries
_TEXT_BUFFER_SIZE = 256  # larger than every text the library gives
_END_WAIT_SECONDS = 10.0  # how long close() waits for a watch that is ending by itself

_callback_state = threading.local()
# Readers with callbacks installed in the library stay alive until they are
# released, so a reader object that is dropped unclosed frees nothing the
# library may still call.
_readers_with_callbacks: set[Reader] = set()
_readers_lock = threading.Lock()


def _in_callback() -> bool:
    return getattr(_callback_state, "depth", 0) > 0


@dataclass(frozen=True)
class KeyIdentity:
    """The identity of the key on a reader."""

    present: bool
    status: str  # "KEY_PRESENT", "KEY_REMOVED" or ""
    id: str  # 12 characters
    family_code: str
    crc: str

    @classmethod
    def _from_record(cls, record: _native.KeyIdentity) -> KeyIdentity:
        return cls(
            present=record.keyPresent == 1,
            status=_native.decode(record.status),
            id=_native.decode(record.id),
            family_code=_native.decode(record.familyCode),
            crc=_native.decode(record.crc),
        )


@dataclass(frozen=True)
class KeyEvent:
    """A key put on (``placed``) or taken off a watched reader."""

    device_id: int
    identity: KeyIdentity

    @property
    def placed(self) -> bool:
        return self.identity.status == "KEY_PRESENT"


@dataclass(frozen=True)
class Geometry:
    page_size: int  # bytes; 0 for a key type without usable memory
    page_count: int


@dataclass(frozen=True)
class ReaderInfo:
    """How the library sees a reader."""

    device_id: int
    serial_number: str
    connection_state: ConnectionState
    vendor_id: int
    product_id: int
    version_number: int
    friendly_name: str
    device_description: str
    product_string: str

    @classmethod
    def _from_record(cls, entry: DeviceListEntry) -> ReaderInfo:
        units = list(entry.productString)
        length = units.index(0) if 0 in units else len(units)
        product = b"".join(unit.to_bytes(2, "little") for unit in units[:length])
        return cls(
            device_id=entry.deviceId,
            serial_number=_native.decode(entry.serialNumber),
            connection_state=ConnectionState(entry.connectionState),
            vendor_id=entry.vendorId,
            product_id=entry.productId,
            version_number=entry.versionNumber,
            friendly_name=_native.decode(bytes(entry.friendlyName)),
            device_description=_native.decode(bytes(entry.deviceDescription)),
            product_string=product.decode("utf-16-le", errors="replace"),
        )


def _registered_entries() -> list[DeviceListEntry]:
    lib = library()
    while True:
        count = lib.tdUSBGetNumberOfDevices()
        entries = (DeviceListEntry * max(count, 1))()
        result = lib.tdUSBGetDeviceList(entries, count)
        if result == ErrorCode.BUFFER_TOO_SMALL:
            continue  # a reader came meanwhile
        check(result, "tdUSBGetDeviceList")
        # Slots behind the readers (one went meanwhile) are zero; a reader has its vendor ID.
        return [entry for entry in entries[:count] if entry.vendorId != 0]


def readers() -> list[Reader]:
    """The readers the library knows now, newest first, without a scan."""
    return [Reader(entry.deviceId, ReaderInfo._from_record(entry)) for entry in _registered_entries()]


def scan() -> list[Reader]:
    """Looks for readers attached and gives all the library knows, newest first."""
    library().tdUSBScanDevices()
    return readers()


def _address(address: int) -> Any:
    """A program memory address as the three bytes the bootloader takes, low byte first."""
    if not 0 <= address < 1 << 24:
        raise ValueError("a program memory address has 24 bits")
    return _native.byte_buffer(address.to_bytes(3, "little"))


class _Watch:
    """The callbacks of one switch-on, kept while the library may call them."""

    def __init__(self) -> None:
        self.key: Any = None
        self.end: Any = None
        self.ended = threading.Event()  # set when the end callback has returned
        # Calls running now: a thread that a switch-off inside a callback did
        # not wait for may still be in one.
        self.running = 0
        self.idle = threading.Condition()

    def wait_idle(self) -> bool:
        with self.idle:
            return self.idle.wait_for(lambda: self.running == 0, _END_WAIT_SECONDS)


class Reader:
    """One reader, by its device ID. As a context manager it connects and closes."""

    def __init__(self, device_id: int, info: Optional[ReaderInfo] = None) -> None:
        self.device_id = device_id
        self._info = info
        self._connected_here = False
        self._watches: list[_Watch] = []
        self._monitors: list[Any] = []
        self._callback_errors: list[BaseException] = []
        self._errors_lock = threading.Lock()

    def __repr__(self) -> str:
        return f"Reader(device_id={self.device_id})"

    # ---- Registry and connection ------------------------------------

    def info(self) -> ReaderInfo:
        """The library's current entry for this reader."""
        entry = DeviceListEntry()
        check(library().tdUSBGetDevice(self.device_id, ctypes.byref(entry)), "tdUSBGetDevice")
        self._info = ReaderInfo._from_record(entry)
        return self._info

    @property
    def serial_number(self) -> str:
        """The serial number the last scan read (see read_serial_number for a fresh one)."""
        return (self._info or self.info()).serial_number

    def exists(self) -> bool:
        return library().tdUSBDoesDeviceExist(self.device_id) == ErrorCode.OK

    def connect(self) -> None:
        check(library().tdUSBConnectToDevice(self.device_id), "tdUSBConnectToDevice")
        self._connected_here = True

    def disconnect(self) -> None:
        self._connected_here = False
        check(library().tdUSBDisconnectFromDevice(self.device_id), "tdUSBDisconnectFromDevice")

    def close(self) -> None:
        """Ends a watch and monitoring, disconnects a connection made here and releases the callbacks.

        Raises CallbackError afterwards when a callback raised.
        """
        lib = library()
        if self._watches and self._switch_off() == ErrorCode.OK:
            self._release_watches()
        if self._monitors:
            lib.tdUSBDisableMonitoring(self.device_id)
        if self._connected_here:
            self._connected_here = False
            # Under the reader's lock: no transfer is left to call a monitor.
            lib.tdUSBDisconnectFromDevice(self.device_id)
        self._monitors.clear()
        # A watch that could not be switched off ends by itself once its
        # reader is gone or disconnected; its callbacks stay until then.
        if not _in_callback() and all(watch.ended.wait(_END_WAIT_SECONDS) for watch in self._watches):
            self._release_watches()
        self._update_keep_alive()
        self._raise_callback_error()

    def __enter__(self) -> Reader:
        self.connect()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def set_debug_mode(self, on: bool) -> None:
        check(library().tdUSBSetDebugMode(self.device_id, int(on)), "tdUSBSetDebugMode")

    # ---- Keys -----------------------------------------------------

    def key(self) -> KeyIdentity:
        record = _native.KeyIdentity()
        check(library().tdUSBGetKeyID(self.device_id, ctypes.byref(record)), "tdUSBGetKeyID")
        return KeyIdentity._from_record(record)

    def page_size(self) -> int:
        return check(library().tdUSBGetKeyPageSize(self.device_id), "tdUSBGetKeyPageSize")

    def page_count(self) -> int:
        return check(library().tdUSBGetNrOfPages(self.device_id), "tdUSBGetNrOfPages")

    def geometry(self) -> Geometry:
        return Geometry(self.page_size(), self.page_count())

    def _usable_geometry(self, operation: str) -> Geometry:
        geometry = self.geometry()
        if geometry.page_size <= 0:
            _native.raise_error(ErrorCode.WRONG_KEY_TYPE, operation)
        return geometry

    def _read_page(self, page: int, geometry: Geometry) -> bytes:
        if not 0 <= page < geometry.page_count:
            _native.raise_error(ErrorCode.ILLEGAL_PAGE, "tdUSBReadPageFromKey")
        buffer = (ctypes.c_uint8 * geometry.page_size)()
        check(
            library().tdUSBReadPageFromKey(self.device_id, page, buffer, geometry.page_size),
            "tdUSBReadPageFromKey",
        )
        return bytes(buffer)

    def read_page(self, page: int) -> bytes:
        """One page of the key's memory."""
        return self._read_page(page, self._usable_geometry("tdUSBReadPageFromKey"))

    def read_all(self) -> bytes:
        """The key's whole memory, page after page."""
        geometry = self._usable_geometry("tdUSBReadPageFromKey")
        return b"".join(self._read_page(page, geometry) for page in range(geometry.page_count))

    def write(self, data: bytes) -> None:
        """Writes whole pages from the first page on: len(data) is a multiple of the page size."""
        geometry = self._usable_geometry("tdUSBWritePagesToKey")
        if len(data) % geometry.page_size != 0:
            _native.raise_error(ErrorCode.WRONG_PAGE_SIZE, "tdUSBWritePagesToKey")
        pages = len(data) // geometry.page_size
        if not 0 < pages <= geometry.page_count:
            _native.raise_error(ErrorCode.WRONG_PAGE_COUNT, "tdUSBWritePagesToKey")
        buffer = _native.byte_buffer(bytes(data))
        check(library().tdUSBWritePagesToKey(self.device_id, pages, buffer, len(data)), "tdUSBWritePagesToKey")

    # ---- Callbacks ------------------------------------------------

    def _guarded(self, action: Callable[..., None], watch: Optional[_Watch] = None) -> Callable[..., None]:
        """A callback for the library: whatever it raises is kept for the caller, never passed on."""

        def call(*args: Any) -> None:
            _callback_state.depth = getattr(_callback_state, "depth", 0) + 1
            if watch is not None:
                with watch.idle:
                    watch.running += 1
            try:
                action(*args)
            except BaseException as error:  # noqa: B036 - nothing may unwind into the library
                with self._errors_lock:
                    self._callback_errors.append(error)
            finally:
                _callback_state.depth -= 1
                if watch is not None:
                    with watch.idle:
                        watch.running -= 1
                        watch.idle.notify_all()

        return call

    def _raise_callback_error(self) -> None:
        with self._errors_lock:
            errors, self._callback_errors = self._callback_errors, []
        if errors:
            raise CallbackError(f"a callback of reader {self.device_id} raised {errors[0]!r}") from errors[0]

    def _update_keep_alive(self) -> None:
        with _readers_lock:
            if self._watches or self._monitors:
                _readers_with_callbacks.add(self)
            else:
                _readers_with_callbacks.discard(self)

    def _release_watches(self, keep_newest: bool = False) -> None:
        """Drops the callbacks of ended watches: all, or all but the newest.

        Only outside callbacks, after a switch-off or switch-on that waited
        for the event thread, and only once no call of a watch runs any more.
        """
        if _in_callback():
            return
        newest = self._watches[-1:] if keep_newest else []
        ended = self._watches[:-1] if keep_newest else self._watches
        self._watches = [watch for watch in ended if not watch.wait_idle()] + newest
        self._update_keep_alive()

    def start_watch(
        self,
        on_key: Optional[Callable[[KeyEvent], None]] = None,
        on_end: Optional[Callable[[], None]] = None,
    ) -> None:
        """Switches event mode on with a thread that calls on_key for every key put on or taken off.

        on_end is called when the watch ends by itself (the reader went). The
        callbacks run on the library's thread; what they raise is raised by
        stop_watch or close as CallbackError.
        """

        def key_event(device_id: int, record: Any) -> None:
            if on_key is not None:
                on_key(KeyEvent(device_id, KeyIdentity._from_record(record.contents)))

        watch = _Watch()

        def watch_ended(device_id: int) -> None:
            try:
                if on_end is not None:
                    on_end()
            finally:
                watch.ended.set()

        watch.key = KeyEventCallback(self._guarded(key_event, watch)) if on_key is not None else _native.NO_KEY_CALLBACK
        watch.end = EventEndCallback(self._guarded(watch_ended, watch))
        self._watches.append(watch)
        self._update_keep_alive()
        result = library().tdUSBSetEventmode(self.device_id, 1, 1, watch.key, watch.end)
        if result == ErrorCode.OK:
            # The switch-on stopped and waited for the thread of an earlier watch.
            self._release_watches(keep_newest=True)
        check(result, "tdUSBSetEventmode")

    def _switch_off(self) -> int:
        return library().tdUSBSetEventmode(self.device_id, 0, 0, _native.NO_KEY_CALLBACK, _native.NO_END_CALLBACK)

    def stop_watch(self) -> None:
        """Switches event mode off; raises CallbackError when a callback raised."""
        result = self._switch_off()
        if result == ErrorCode.OK:
            self._release_watches()
        check(result, "tdUSBSetEventmode")
        self._raise_callback_error()

    def watch(self, timeout: Optional[float] = None) -> KeyEvents:
        """Key events as an iterator (a context manager that ends the watch).

        Each step waits up to timeout seconds (None: without limit) and raises
        TimeoutError when nothing came; the iteration ends when the reader goes.
        """
        return KeyEvents(self, timeout)

    def monitor(self, on_report: Callable[[bytes, bool], None]) -> None:
        """Calls on_report(report, sent) for every report sent to or received from the reader.

        It runs inside the transfer, on the thread doing it; kept until close().
        """

        def report(data: Any, length: int, direction: int) -> None:
            on_report(ctypes.string_at(data, max(length, 0)), direction == 1)

        callback = MonitorCallback(self._guarded(report))
        self._monitors.append(callback)
        self._update_keep_alive()
        check(library().tdUSBEnableMonitoring(self.device_id, callback), "tdUSBEnableMonitoring")

    def stop_monitor(self) -> None:
        """Ends monitoring; raises CallbackError when the monitor raised."""
        check(library().tdUSBDisableMonitoring(self.device_id), "tdUSBDisableMonitoring")
        self._raise_callback_error()

    # ---- Reader settings and memory -------------------------------

    def set_led(self, color: Led) -> None:
        check(library().tdUSBSetLED(self.device_id, int(color)), "tdUSBSetLED")

    def set_config_mode(self, on: bool) -> None:
        check(library().tdUSBSetSettingmode(self.device_id, int(on)), "tdUSBSetSettingmode")

    def deactivate_timeout(self) -> None:
        check(library().tdUSBDeactivateTimeout(self.device_id), "tdUSBDeactivateTimeout")

    def _text(self, name: str) -> str:
        buffer = ctypes.create_string_buffer(_TEXT_BUFFER_SIZE)
        check(getattr(library(), name)(self.device_id, buffer, _TEXT_BUFFER_SIZE), name)
        return _native.decode(buffer.raw)

    def firmware_version(self) -> str:
        return self._text("tdUSBGetFirmwareVersion")

    def read_serial_number(self) -> str:
        """Reads the serial number from the reader's EEPROM."""
        return self._text("tdUSBGetSerialNumber")

    def read_eeprom(self) -> bytes:
        buffer = (ctypes.c_uint8 * EEPROM_SIZE)()
        check(library().tdUSBReadDataFromEEPROM(self.device_id, buffer, EEPROM_SIZE), "tdUSBReadDataFromEEPROM")
        return bytes(buffer)

    def write_eeprom(self, data: bytes) -> None:
        """Writes the whole EEPROM (64 bytes; bytes 32-33 are the serial number)."""
        if len(data) != EEPROM_SIZE:
            _native.raise_error(ErrorCode.WRONG_PAGE_SIZE, "tdUSBWriteDataToEEPROM")
        buffer = _native.byte_buffer(bytes(data))
        check(library().tdUSBWriteDataToEEPROM(self.device_id, buffer, EEPROM_SIZE), "tdUSBWriteDataToEEPROM")

    def erase_eeprom(self, password: str) -> None:
        """Erases the EEPROM; the password goes to the reader only."""
        text = _native.encode(password, "the password")
        check(library().tdUSBDeleteEEPROM(self.device_id, text), "tdUSBDeleteEEPROM")

    # ---- Bootloader -----------------------------------------------

    def bootloader_version(self) -> str:
        return self._text("tdUSBReadBootLoaderVersion")

    def set_update_flag(self) -> None:
        check(library().tdUSBSetSoftwareUpdateFlag(self.device_id), "tdUSBSetSoftwareUpdateFlag")

    def reset(self) -> None:
        check(library().tdUSBResetTallidor(self.device_id), "tdUSBResetTallidor")

    def erase_program_memory(self, address: int) -> None:
        check(library().tdUSBDeleteProgramMemory(self.device_id, _address(address)), "tdUSBDeleteProgramMemory")

    def write_program_memory(self, address: int, data: bytes) -> None:
        """Writes up to 16 bytes at a 24-bit address."""
        if len(data) > PROGRAM_WRITE_LIMIT:
            _native.raise_error(ErrorCode.WRONG_DATA_SIZE, "tdUSBWriteDataToProgramMemory")
        buffer = _native.byte_buffer(bytes(data))
        check(
            library().tdUSBWriteDataToProgramMemory(self.device_id, _address(address), buffer, len(data)),
            "tdUSBWriteDataToProgramMemory",
        )

    def read_program_memory(self, address: int, count: int) -> bytes:
        """Reads 1 to 61 bytes at a 24-bit address."""
        if not 0 < count <= PROGRAM_READ_LIMIT:
            _native.raise_error(ErrorCode.BUFFER_TOO_SMALL, "tdUSBReadDataFromProgramMemory")
        buffer = (ctypes.c_uint8 * count)()
        check(
            library().tdUSBReadDataFromProgramMemory(self.device_id, _address(address), buffer, count),
            "tdUSBReadDataFromProgramMemory",
        )
        return bytes(buffer)


_ENDED = object()


class KeyEvents:
    """The key events of a reader's watch, as an iterator."""

    def __init__(self, reader: Reader, timeout: Optional[float]) -> None:
        self._reader = reader
        self._timeout = timeout
        self._events: queue.Queue[Any] = queue.Queue()
        self._open = True
        reader.start_watch(self._events.put, lambda: self._events.put(_ENDED))

    def __iter__(self) -> Iterator[KeyEvent]:
        return self

    def __next__(self) -> KeyEvent:
        if not self._open:
            raise StopIteration
        try:
            event = self._events.get(timeout=self._timeout)
        except queue.Empty:
            raise TimeoutError(f"no key event within {self._timeout} s") from None
        if event is _ENDED:
            self._open = False
            raise StopIteration
        return event

    def close(self) -> None:
        """Ends the watch (if the reader still has it)."""
        if self._open:
            self._open = False
            self._reader.stop_watch()

    def __enter__(self) -> KeyEvents:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
