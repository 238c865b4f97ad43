"""The choice of the Windows DLL by the interpreter's bitness, with the bitness and the folder given.

Runs on any system: the files are small fakes with a PE header of the
machine asked for, and the loader only records what it is asked to load.
"""

from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import pytest

from tallidorusb import LibraryNotFoundError
from tallidorusb import _library_file
from tallidorusb._library_file import dll_bits, load

MACHINES = {32: 0x014C, 64: 0x8664}
PE_OFFSET = 0x80


def fake_dll(path: Path, bits: int) -> None:
    """A file whose headers say what a DLL of the bitness says; the rest is zeros."""
    path.parent.mkdir(parents=True, exist_ok=True)
    header = bytearray(PE_OFFSET + 24)
    header[:2] = b"MZ"
    header[60:64] = PE_OFFSET.to_bytes(4, "little")
    header[PE_OFFSET : PE_OFFSET + 6] = b"PE\0\0" + MACHINES[bits].to_bytes(2, "little")
    path.write_bytes(bytes(header))


class Searched(OSError):
    pass


def recording_loader(asked: list[str]) -> _library_file.Loader:
    def loader(path: str) -> ctypes.CDLL:
        asked.append(path)
        if not os.path.isabs(path):
            raise Searched("the system's search found nothing")
        return ctypes.CDLL  # stands for the loaded library: only what was asked is checked

    return loader


@dataclass
class Case:
    name: str
    bits: int
    files: dict[str, int]  # path in the package folder -> the bitness it is built for
    variable: Optional[str] = None  # a file of the table's folder that TALLIDOR_USB_LIBRARY names
    loads: Optional[str] = None  # the file loaded; None: the load fails
    says: tuple[str, ...] = ()  # texts the failure's message holds


CASES = [
    Case("nothing there: the system's search, which says the bitness", 64, {}, says=(
        "not beside the package", "nor in its x64 folder", "this 64-bit Python needs the 64-bit DLL")),
    Case("nothing there for 32 bits", 32, {}, says=("nor in its x86 folder", "this 32-bit Python needs")),
    Case("the x64 folder for 64 bits", 64, {"x64/TallidorUSB.dll": 64, "x86/TallidorUSB.dll": 32},
         loads="x64/TallidorUSB.dll"),
    Case("the x86 folder for 32 bits", 32, {"x64/TallidorUSB.dll": 64, "x86/TallidorUSB.dll": 32},
         loads="x86/TallidorUSB.dll"),
    Case("the other bitness's folder is not looked in", 64, {"x86/TallidorUSB.dll": 32}, says=("nor in its x64",)),
    Case("a DLL directly in the folder still works", 32, {"TallidorUSB.dll": 32}, loads="TallidorUSB.dll"),
    Case("the bitness's folder comes before the folder itself", 64,
         {"TallidorUSB.dll": 64, "x64/TallidorUSB.dll": 64}, loads="x64/TallidorUSB.dll"),
    Case("a DLL of the other bitness directly in the folder is refused", 64,
         {"TallidorUSB.dll": 32, "x86/TallidorUSB.dll": 32},
         says=("TallidorUSB.dll is a 32-bit DLL", "this 64-bit Python needs the 64-bit DLL (the SDK's bin\\x64)")),
    Case("a DLL of the other bitness in the bitness's folder is refused", 32, {"x86/TallidorUSB.dll": 64},
         says=("is a 64-bit DLL", "this 32-bit Python needs the 32-bit DLL (the SDK's bin\\x86)")),
    Case("the variable wins over the package", 64, {"x64/TallidorUSB.dll": 64, "named.dll": 64},
         variable="named.dll", loads="named.dll"),
    Case("a named DLL of the other bitness is refused", 64, {"x64/TallidorUSB.dll": 64, "named.dll": 32},
         variable="named.dll", says=("named.dll is a 32-bit DLL", "this 64-bit Python needs")),
    Case("a named file of the right bitness for 32 bits", 32, {"named.dll": 32}, variable="named.dll",
         loads="named.dll"),
]


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_windows_dll_choice(case: Case, tmp_path: Path) -> None:
    for place, bits in case.files.items():
        fake_dll(tmp_path / place, bits)
    environ = {"TALLIDOR_USB_LIBRARY": str(tmp_path / case.variable)} if case.variable else {}
    asked: list[str] = []
    loader = recording_loader(asked)
    if case.loads is not None:
        _, source = load(False, loader, environ, str(tmp_path), windows=True, bits=case.bits)
        assert source == asked[-1] == str(tmp_path / case.loads)
        return
    with pytest.raises(LibraryNotFoundError) as failure:
        load(False, loader, environ, str(tmp_path), windows=True, bits=case.bits)
    for text in case.says:
        assert text in str(failure.value)
    assert all(not os.path.isabs(path) for path in asked), "a DLL of the other bitness was handed to the loader"


@pytest.mark.parametrize("bits", [32, 64])
def test_the_simulator_is_looked_for_in_the_bitness_folder(bits: int, tmp_path: Path) -> None:
    folder = "x64" if bits == 64 else "x86"
    fake_dll(tmp_path / folder / "TallidorUSBSim.dll", bits)
    fake_dll(tmp_path / folder / "TallidorUSB.dll", bits)
    _, source = load(True, recording_loader([]), {}, str(tmp_path), windows=True, bits=bits)
    assert source == str(tmp_path / folder / "TallidorUSBSim.dll")


def test_elsewhere_the_folders_of_windows_are_not_looked_in(tmp_path: Path) -> None:
    fake_dll(tmp_path / "x64" / "libTallidorUSB.so.2", 64)
    (tmp_path / "libTallidorUSB.so.2").write_bytes(b"\x7fELF")
    _, source = load(False, recording_loader([]), {}, str(tmp_path), windows=False, bits=64)
    assert source == str(tmp_path / "libTallidorUSB.so.2")


@pytest.mark.parametrize(
    "content",
    [
        b"",
        b"MZ",  # shorter than the DOS header
        b"ZM" + bytes(62),
        b"MZ" + bytes(58) + (1 << 31).to_bytes(4, "little"),  # the PE header past the end
        b"MZ" + bytes(58) + (64).to_bytes(4, "little") + b"PE\0\0\x4c",  # cut inside the machine field
        b"MZ" + bytes(58) + (64).to_bytes(4, "little") + b"NE\0\0\x4c\x01",
        b"MZ" + bytes(58) + (64).to_bytes(4, "little") + b"PE\0\0\x00\x02",  # a machine of no known bitness
    ],
)
def test_a_file_that_does_not_tell_its_bitness_is_left_to_the_loader(content: bytes, tmp_path: Path) -> None:
    path = tmp_path / "x64" / "TallidorUSB.dll"
    path.parent.mkdir()
    path.write_bytes(content)
    assert dll_bits(str(path)) is None
    asked: list[str] = []
    _, source = load(False, recording_loader(asked), {}, str(tmp_path), windows=True, bits=64)
    assert source == str(path) and asked == [str(path)]
