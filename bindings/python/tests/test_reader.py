"""Discovery, keys, pages and reader memory through the package."""

from __future__ import annotations

import re

import pytest

import tallidorusb
from tallidorusb import ErrorCode, sim

from conftest import KEY_CRC, KEY_ID, reader_with_serial


def pattern(size: int, seed: int) -> bytes:
    return bytes((seed + i * 37 + (i >> 8)) & 0xFF for i in range(size))


def test_round_trip(plug):
    virtual = plug(serial_number=4242, family_code="23")
    reader = reader_with_serial(4242)
    assert reader.info().vendor_id == 0x04D8 and reader.info().product_id == 0xFE2B
    with reader:
        assert reader.info().connection_state == tallidorusb.ConnectionState.OPEN
        assert reader.key() == tallidorusb.KeyIdentity(True, "KEY_PRESENT", KEY_ID, "23", KEY_CRC)
        assert reader.geometry() == tallidorusb.Geometry(32, 16)
        data = pattern(16 * 32, 3)
        reader.write(data)
        assert virtual.key_memory() == data
        assert reader.read_page(5) == data[5 * 32 : 6 * 32]
        assert reader.read_all() == data

        with reader.watch(timeout=20) as events:
            assert virtual.event_mode
            virtual.remove_key()
            removed = next(events)
            virtual.place_key("14", KEY_ID, KEY_CRC)
            placed = next(events)
        assert not virtual.event_mode
        assert (removed.placed, placed.placed) == (False, True)
        assert placed.identity.family_code == "14" and placed.device_id == reader.device_id
    assert reader.info().connection_state == tallidorusb.ConnectionState.CLOSED


def test_geometry_is_checked_before_the_library_is_asked(plug):
    virtual = plug(family_code="23")
    with reader_with_serial(1) as reader:
        virtual.clear_log()
        cases = [
            (lambda: reader.read_page(16), ErrorCode.ILLEGAL_PAGE),
            (lambda: reader.read_page(-1), ErrorCode.ILLEGAL_PAGE),
            (lambda: reader.write(bytes(33)), ErrorCode.WRONG_PAGE_SIZE),
            (lambda: reader.write(bytes(17 * 32)), ErrorCode.WRONG_PAGE_COUNT),
            (lambda: reader.write(b""), ErrorCode.WRONG_PAGE_COUNT),
        ]
        for call, code in cases:
            with pytest.raises(tallidorusb.BadArgumentError) as caught:
                call()
            assert caught.value.code == code
        # Only the geometry queries reached the reader.
        assert set(virtual.commands()) == {"key"}


def test_key_without_memory(plug):
    plug(family_code="01")
    with reader_with_serial(1) as reader:
        with pytest.raises(tallidorusb.KeyAccessError) as caught:
            reader.read_page(0)
        assert caught.value.code == ErrorCode.WRONG_KEY_TYPE


def test_error_carries_code_and_library_message(plug):
    plug()
    reader = reader_with_serial(1)
    with pytest.raises(tallidorusb.ConnectionStateError) as caught:
        reader.key()
    assert caught.value.code == ErrorCode.NOT_CONNECTED
    assert caught.value.message == "No open connection to the Tallidor"
    assert tallidorusb.last_error() == ErrorCode.NOT_CONNECTED

    with pytest.raises(tallidorusb.ConnectionStateError) as caught:
        tallidorusb.Reader(4711).connect()
    assert (caught.value.code, caught.value.message) == (ErrorCode.DEVICE_NOT_FOUND, "Device not found")
    assert "Device not found (-11)" in str(caught.value)


@pytest.mark.parametrize(
    "code, family",
    [
        (ErrorCode.BUFFER_TOO_SMALL, tallidorusb.BadArgumentError),
        (ErrorCode.ILLEGAL_COLOR, tallidorusb.BadArgumentError),
        (ErrorCode.NO_DEVICE, tallidorusb.ConnectionStateError),
        (ErrorCode.EVENT_MODE, tallidorusb.ConnectionStateError),
        (ErrorCode.NO_KEY, tallidorusb.KeyAccessError),
        (ErrorCode.WRONG_PASSWORD, tallidorusb.DeviceError),
        (ErrorCode.CORRUPT_DATA, tallidorusb.DeviceError),
        (ErrorCode.TIMEOUT, tallidorusb.TransferError),
        (ErrorCode.BUSY, tallidorusb.BusyError),
        (ErrorCode.NOT_IMPLEMENTED, tallidorusb.UnsupportedError),
        (-2, tallidorusb.TallidorError),
    ],
)
def test_every_code_has_a_family(code, family):
    assert tallidorusb.error_class(code) is family
    assert issubclass(family, tallidorusb.TallidorError)


def test_every_code_has_the_library_message():
    assert tallidorusb.error_message(ErrorCode.TIMEOUT) == "Operation timeout"
    assert tallidorusb.error_message(-30) == "Unknown error code (-30)"
    assert all(tallidorusb.error_message(code) for code in ErrorCode)


def test_library_information():
    assert tallidorusb.library_version() == "2.3.7"
    # The file itself, as the system resolved it: the SONAME's target on Linux.
    assert re.search(r"(libTallidorUSBSim\.so(\.\d+)*|TallidorUSBSim\.dll)$", tallidorusb.library_path())


def test_reader_settings_and_eeprom(plug):
    virtual = plug(serial_number=77)
    virtual.set_firmware_version("TD-FW 1.2.3 extra")
    with reader_with_serial(77) as reader:
        reader.set_led(tallidorusb.Led.RED)
        assert virtual.led_state == tallidorusb.Led.RED
        with pytest.raises(tallidorusb.BadArgumentError):
            reader.set_led(7)  # type: ignore[arg-type]
        reader.set_config_mode(True)
        assert virtual.config_mode
        reader.deactivate_timeout()
        assert not virtual.timeout_active
        assert reader.firmware_version() == "TD-FW 1.2.3"
        assert reader.read_serial_number() == "77"

        image = bytearray(pattern(64, 9))
        image[32:34] = (1234).to_bytes(2, "little")
        reader.write_eeprom(bytes(image))
        assert virtual.eeprom() == bytes(image) == reader.read_eeprom()
        assert reader.read_serial_number() == "1234"

        virtual.clear_log()
        with pytest.raises(tallidorusb.BadArgumentError) as caught:
            reader.write_eeprom(bytes(63))
        assert caught.value.code == ErrorCode.WRONG_PAGE_SIZE and virtual.commands() == []

        with pytest.raises(tallidorusb.DeviceError) as caught:
            reader.erase_eeprom("not the password")
        assert caught.value.code == ErrorCode.WRONG_PASSWORD
        reader.erase_eeprom(sim.DEFAULT_ERASE_PASSWORD)
        with pytest.raises(ValueError):
            reader.erase_eeprom("cut\0short")


def test_bootloader(plug):
    virtual = plug(serial_number=5)
    virtual.enter_bootloader()
    virtual.set_bootloader_version("1.4")
    reader = tallidorusb.scan()[0]
    with reader:
        assert reader.bootloader_version() == "1.4"
        reader.erase_program_memory(0x000140)
        reader.write_program_memory(0x000140, bytes(range(16)))
        assert virtual.program_memory(0x140, 16) == bytes(range(16))
        assert reader.read_program_memory(0x000140, 16) == bytes(range(16))
        for call, code in [
            (lambda: reader.write_program_memory(0, bytes(17)), ErrorCode.WRONG_DATA_SIZE),
            (lambda: reader.read_program_memory(0, 0), ErrorCode.BUFFER_TOO_SMALL),
            (lambda: reader.read_program_memory(0, 62), ErrorCode.BUFFER_TOO_SMALL),
        ]:
            with pytest.raises(tallidorusb.BadArgumentError) as caught:
                call()
            assert caught.value.code == code
        with pytest.raises(ValueError):
            reader.erase_program_memory(1 << 24)
        reader.set_update_flag()
        assert virtual.update_flag != 0
