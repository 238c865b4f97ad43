"""Callbacks from the library's threads: their lifetime and their errors."""

from __future__ import annotations

import gc
import threading

import pytest

import tallidorusb
from tallidorusb import reader as reader_module

from conftest import KEY_CRC, KEY_ID, reader_with_serial

WAIT_SECONDS = 20  # a hang guard, not a speed requirement


def test_watch_callbacks_survive_a_forced_collection(plug):
    virtual = plug()
    arrived = threading.Event()
    events: list[tallidorusb.KeyEvent] = []
    with reader_with_serial(1) as reader:

        def on_key(event: tallidorusb.KeyEvent) -> None:
            events.append(event)
            arrived.set()

        reader.start_watch(on_key, lambda: None)
        del on_key  # the reader alone keeps what the library calls
        for _ in range(3):
            [object() for _ in range(10000)]
            gc.collect()
        virtual.place_key("23", KEY_ID, KEY_CRC)
        assert arrived.wait(WAIT_SECONDS)
        reader.stop_watch()
    assert events[0].identity.id == KEY_ID and events[0].placed


def test_dropped_reader_keeps_its_watch_alive(plug):
    virtual = plug()
    arrived = threading.Event()
    reader = reader_with_serial(1)
    reader.connect()
    device_id = reader.device_id
    reader.start_watch(lambda event: arrived.set())
    del reader
    gc.collect()
    virtual.place_key("23", KEY_ID, KEY_CRC)
    assert arrived.wait(WAIT_SECONDS)
    (kept,) = [kept for kept in reader_module._readers_with_callbacks if kept.device_id == device_id]
    kept.close()
    assert kept not in reader_module._readers_with_callbacks


def test_a_raising_callback_is_reported_to_the_caller(plug):
    virtual = plug()
    calls = []

    def on_key(event: tallidorusb.KeyEvent) -> None:
        calls.append(event)
        raise ValueError("callback failed")

    with reader_with_serial(1) as reader:
        reader.start_watch(on_key)
        virtual.place_key("23", KEY_ID, KEY_CRC)
        virtual.remove_key()
        for _ in range(WAIT_SECONDS * 100):
            if len(calls) == 2:
                break
            threading.Event().wait(0.01)
        # The watch went on after the first failure.
        assert len(calls) == 2
        with pytest.raises(tallidorusb.CallbackError) as caught:
            reader.stop_watch()
        assert isinstance(caught.value.__cause__, ValueError)
        reader.stop_watch()  # reported once


def test_switch_off_from_inside_the_callback(plug):
    virtual = plug()
    stopped = threading.Event()
    with reader_with_serial(1) as reader:

        def on_key(event: tallidorusb.KeyEvent) -> None:
            reader.stop_watch()  # returns at once: the thread ends after this callback
            stopped.set()

        reader.start_watch(on_key)
        virtual.place_key("23", KEY_ID, KEY_CRC)
        assert stopped.wait(WAIT_SECONDS)
        assert not virtual.event_mode
        assert reader.key().present  # the reader answers commands again
        assert reader._watches, "callbacks kept: the thread was not waited for"
    assert not reader._watches, "released when the reader is closed"


def test_watch_ends_when_the_reader_goes(plug):
    virtual = plug()
    with reader_with_serial(1) as reader:
        with reader.watch(timeout=WAIT_SECONDS) as events:
            virtual.unplug()
            assert list(events) == []


def test_watch_step_times_out(plug):
    plug()
    with reader_with_serial(1) as reader:
        with reader.watch(timeout=0.05) as events:
            with pytest.raises(TimeoutError):
                next(events)


def test_monitor_sees_reports_and_keeps_errors(plug):
    plug(family_code="23")
    reports: list[tuple[bytes, bool]] = []
    with reader_with_serial(1) as reader:
        reader.monitor(lambda report, sent: reports.append((report, sent)))
        gc.collect()
        reader.key()
        sent = [report for report, is_sent in reports if is_sent]
        assert any(b"key" in report for report in sent)
        assert all(len(report) == 65 for report, _ in reports)
        reader.stop_monitor()

        def failing(report: bytes, sent: bool) -> None:
            raise RuntimeError("monitor failed")

        reader.monitor(failing)
        reader.key()
        with pytest.raises(tallidorusb.CallbackError):
            reader.stop_monitor()
