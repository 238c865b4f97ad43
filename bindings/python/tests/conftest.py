"""Tests against the simulator build of the library (TALLIDOR_USB_LIBRARY names it)."""

from __future__ import annotations

from typing import Callable, Iterator

import pytest

import tallidorusb
from tallidorusb import sim

KEY_ID = "0123456789AB"
KEY_CRC = "5A"


@pytest.fixture
def plug() -> Iterator[Callable[..., sim.VirtualReader]]:
    """Plugs virtual readers; afterwards the bus and the library's registry are empty again."""
    sim.set_time_divisor(20)
    plugged: list[sim.VirtualReader] = []

    def plug_reader(serial_number: int = 1, family_code: str | None = None) -> sim.VirtualReader:
        virtual = sim.VirtualReader(serial_number)
        plugged.append(virtual)
        if family_code is not None:
            virtual.place_key(family_code, KEY_ID, KEY_CRC)
        return virtual

    yield plug_reader
    for virtual in plugged:
        virtual.release()
    tallidorusb.scan()
    assert tallidorusb.device_count() == 0


def reader_with_serial(serial_number: int) -> tallidorusb.Reader:
    found = [reader for reader in tallidorusb.scan() if reader.serial_number == str(serial_number)]
    assert len(found) == 1
    return found[0]
