"""Readers arriving and departing, found by polling the scan."""

from __future__ import annotations

import queue
import threading

import pytest

import tallidorusb

QUICK = 0.01  # seconds between polls
PATIENCE = 20.0  # a hang guard, not a speed requirement


def seen(change: tallidorusb.ReaderChange) -> tuple[bool, str]:
    return change.arrived, change.reader.serial_number


def test_changes_come_as_an_iterator(plug):
    plug(serial_number=11)
    changes = tallidorusb.reader_changes(interval=QUICK, timeout=PATIENCE)
    first = next(changes)
    assert seen(first) == (True, "11")
    assert first.reader.vendor_id == 0x04D8

    second = plug(serial_number=12)
    assert seen(next(changes)) == (True, "12")
    second.release()
    departed = next(changes)
    assert seen(departed) == (False, "12")

    quiet = tallidorusb.reader_changes(interval=QUICK, timeout=0.2, present=False)
    with pytest.raises(TimeoutError):
        next(quiet)


def test_readers_present_at_the_start_can_be_left_out(plug):
    plug(serial_number=21)
    changes = tallidorusb.reader_changes(interval=QUICK, timeout=PATIENCE, present=False)
    plug(serial_number=22)
    assert seen(next(changes)) == (True, "22")


def test_a_device_id_given_again_is_a_new_reader(plug):
    gone = plug(serial_number=31)
    changes = tallidorusb.reader_changes(interval=QUICK, timeout=PATIENCE)
    old = next(changes).reader
    gone.release()
    tallidorusb.scan()  # another part of the program scans between two polls
    plug(serial_number=32)
    new = tallidorusb.scan()[0]
    assert new.device_id == old.device_id  # the ID is free again and given to the new reader
    assert [seen(next(changes)), seen(next(changes))] == [(False, "31"), (True, "32")]


def test_changes_come_to_a_callback_on_a_thread(plug):
    plug(serial_number=41)
    received: queue.Queue[tallidorusb.ReaderChange] = queue.Queue()
    with tallidorusb.watch_readers(received.put, interval=QUICK):
        assert seen(received.get(timeout=PATIENCE)) == (True, "41")
        plug(serial_number=42).release()  # may come and go between two polls
        plug(serial_number=43)
        while (change := received.get(timeout=PATIENCE)).reader.serial_number != "43":
            assert change.reader.serial_number == "42"
        assert seen(change) == (True, "43")


def test_what_the_callback_raises_reaches_stop(plug):
    plug(serial_number=51)
    calls: queue.Queue[str] = queue.Queue()

    def failing(change: tallidorusb.ReaderChange) -> None:
        calls.put(change.reader.serial_number)
        raise ValueError("refused")

    watcher = tallidorusb.watch_readers(failing, interval=QUICK)
    assert calls.get(timeout=PATIENCE) == "51"
    plug(serial_number=52)
    assert calls.get(timeout=PATIENCE) == "52"  # the watch went on after the first raise
    with pytest.raises(tallidorusb.CallbackError) as caught:
        watcher.stop()
    assert isinstance(caught.value.__cause__, ValueError)


def test_stop_from_inside_the_callback(plug):
    plug(serial_number=61)
    stopped: queue.Queue[bool] = queue.Queue()
    started = threading.Event()
    watchers: list[tallidorusb.ReaderWatcher] = []

    def stop_here(change: tallidorusb.ReaderChange) -> None:
        started.wait(PATIENCE)
        watchers[0].stop()
        stopped.put(True)

    watchers.append(tallidorusb.watch_readers(stop_here, interval=QUICK))
    started.set()
    assert stopped.get(timeout=PATIENCE)
    watcher = watchers[0]
    watcher.stop()  # joins the thread that ended after the callback
