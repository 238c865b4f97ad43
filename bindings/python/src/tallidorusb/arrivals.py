"""Readers arriving and departing, found by polling the library's scan.

The library tells of keys through event mode, but of readers only through
a scan: each poll here is one tdUSBScanDevices followed by the list, and a
change is what differs from the previous poll. A poll costs what a scan
costs: the system enumerates its HID interfaces and the library opens and
closes each known reader that is not connected (read-only, nothing is
sent); a reader new to it costs two connections, the greeting (up to one
second for its reply) and the serial-number exchange. A scan also removes,
for the whole process, the readers that have gone, as any scan does.
"""

from __future__ import annotations

import collections
import threading
import time
from dataclasses import dataclass
from typing import Callable, Optional

from . import reader as _reader
from ._native import library
from .errors import CallbackError
from .reader import ReaderInfo

__all__ = ["ReaderChange", "ReaderChanges", "ReaderWatcher", "reader_changes", "watch_readers"]

DEFAULT_INTERVAL = 1.0  # seconds between two polls


@dataclass(frozen=True)
class ReaderChange:
    """A reader that arrived (``arrived``) or departed, as the scan that saw it last listed it."""

    arrived: bool
    reader: ReaderInfo


class _Poller:
    """The readers of the last poll, and what the next one changed."""

    def __init__(self, report_present: bool) -> None:
        self._known: dict[tuple[int, str], ReaderInfo] = {}
        if not report_present:
            self._known = self._scan()

    @staticmethod
    def _scan() -> dict[tuple[int, str], ReaderInfo]:
        library().tdUSBScanDevices()
        infos = [ReaderInfo._from_record(entry) for entry in _reader._registered_entries()]
        # A device ID may be given again once its reader has gone (a scan
        # elsewhere in the program may have removed it between two polls):
        # the serial number tells the new reader from the old one.
        return {(info.device_id, info.serial_number): info for info in reversed(infos)}  # oldest first

    def poll(self) -> list[ReaderChange]:
        now = self._scan()
        departed = [ReaderChange(False, info) for key, info in self._known.items() if key not in now]
        arrived = [ReaderChange(True, info) for key, info in now.items() if key not in self._known]
        self._known = now
        return departed + arrived


class ReaderChanges:
    """Reader changes as an iterator; every step polls until a change comes."""

    def __init__(self, interval: float, timeout: Optional[float], present: bool) -> None:
        if interval < 0:
            raise ValueError("the interval is not negative")
        self._interval = interval
        self._timeout = timeout
        self._pending: collections.deque[ReaderChange] = collections.deque()
        self._poller = _Poller(present)

    def __iter__(self) -> ReaderChanges:
        return self

    def __next__(self) -> ReaderChange:
        deadline = None if self._timeout is None else time.monotonic() + self._timeout
        while not self._pending:
            self._pending.extend(self._poller.poll())
            if self._pending:
                break
            wait = self._interval
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no reader arrived or departed within {self._timeout} s")
                wait = min(wait, left)
            time.sleep(wait)  # the polling interval itself
        return self._pending.popleft()


class ReaderWatcher:
    """Calls on_change on a thread of its own for every reader change; stop() ends it.

    What on_change raises is kept and raised by stop() as CallbackError; the
    watch goes on meanwhile. A scan that fails ends the watch, and stop()
    raises its error.
    """

    def __init__(self, on_change: Callable[[ReaderChange], None], interval: float, present: bool) -> None:
        if interval < 0:
            raise ValueError("the interval is not negative")
        self._on_change = on_change
        self._interval = interval
        self._poller = _Poller(present)
        self._stopping = threading.Event()
        self._errors: list[BaseException] = []
        self._failure: Optional[BaseException] = None
        self._thread = threading.Thread(target=self._run, name="tallidorusb-reader-watch", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stopping.is_set():
            try:
                changes = self._poller.poll()
            except BaseException as error:  # noqa: B036 - kept for stop()
                self._failure = error
                return
            for change in changes:
                try:
                    self._on_change(change)
                except BaseException as error:  # noqa: B036 - kept for stop()
                    self._errors.append(error)
            self._stopping.wait(self._interval)

    def stop(self) -> None:
        """Ends the watch and waits for its thread (from inside on_change it only asks it to end)."""
        self._stopping.set()
        if threading.current_thread() is self._thread:
            return
        self._thread.join()
        if self._failure is not None:
            raise self._failure
        if self._errors:
            first = self._errors[0]
            raise CallbackError(f"a reader-change callback raised {first!r}") from first

    def __enter__(self) -> ReaderWatcher:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()


def reader_changes(
    interval: float = DEFAULT_INTERVAL, timeout: Optional[float] = None, present: bool = True
) -> ReaderChanges:
    """Readers arriving and departing, as an iterator that polls every `interval` seconds.

    With `present`, the readers found by the first poll come first, as
    arrivals. Each step waits up to `timeout` seconds (None: without limit)
    and raises TimeoutError when nothing changed. Two changes that undo each
    other between polls (a reader unplugged and plugged back) are not seen.
    """
    return ReaderChanges(interval, timeout, present)


def watch_readers(
    on_change: Callable[[ReaderChange], None], interval: float = DEFAULT_INTERVAL, present: bool = True
) -> ReaderWatcher:
    """Polls every `interval` seconds on a thread and calls on_change(change) there; stop() ends it."""
    return ReaderWatcher(on_change, interval, present)
