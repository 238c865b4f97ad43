"""The records' layout must be the library's, byte for byte."""

import ctypes

import pytest

from tallidorusb._native import DeviceListEntry, KeyIdentity

DEVICE_LIST_ENTRY_FIELDS = [
    ("serialNumber", 0, 50),
    ("filler1", 50, 2),
    ("connectionState", 52, 4),
    ("reserved", 56, 4),
    ("reservedText", 60, 100),
    ("vendorId", 160, 4),
    ("productId", 164, 4),
    ("versionNumber", 168, 4),
    ("friendlyName", 172, 255),
    ("deviceDescription", 427, 255),
    ("productString", 682, 256),
    ("filler2", 938, 2),
    ("deviceId", 940, 4),
]
KEY_IDENTITY_FIELDS = [
    ("keyPresent", 0, 4),
    ("status", 4, 12),
    ("id", 16, 13),
    ("familyCode", 29, 3),
    ("crc", 32, 3),
    ("reserved", 35, 1),
]


@pytest.mark.parametrize(
    "record, size, fields",
    [(DeviceListEntry, 944, DEVICE_LIST_ENTRY_FIELDS), (KeyIdentity, 36, KEY_IDENTITY_FIELDS)],
)
def test_record_layout(record, size, fields):
    assert ctypes.sizeof(record) == size
    assert [(name, getattr(record, name).offset, getattr(record, name).size) for name, _, _ in fields] == fields
