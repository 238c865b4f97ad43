"""Which library file is loaded.

TALLIDOR_USB_LIBRARY (or its old name TALLIDORUSB_LIBRARY) names the file;
without it the file is looked for beside this package, then through the
system's search: by the SONAME on Linux (libTallidorUSB.so.2, or
libTallidorUSBSim.so.2 for the simulator), as the DLL on Windows. On Windows
the package folder may hold the DLLs of both bitnesses as the SDK's bin
folder does, in x86 and x64: the interpreter's own comes first, then a DLL
directly in the folder. A DLL of the other bitness cannot be loaded, so one
that is chosen is refused before loading with a message that says which is
needed. The variable's value comes from outside: it is bounded and checked,
and every text shown from it is made safe for a terminal first. A value that
cannot name a file (too long, a control character, not text) is ignored with
a LibraryFileWarning, as tdusb ignores it, and the file is searched for as
without it; a value that names a missing file or a folder is an error.
"""

from __future__ import annotations

import ctypes
import os
import struct
import sys
import warnings
from types import FrameType
from typing import Callable, Mapping, Optional

from .errors import LibraryFileWarning, LibraryNotFoundError

VARIABLE = "TALLIDOR_USB_LIBRARY"
OLD_VARIABLE = "TALLIDORUSB_LIBRARY"  # the earlier name, honoured when VARIABLE is not set
PACKAGE_FOLDER = os.path.dirname(os.path.abspath(__file__))
WINDOWS = os.name == "nt"
# The longest path the system takes (MAX_PATH or PATH_MAX without the
# terminator), the bound tdusb sets on the same variable.
MAX_VALUE_LENGTH = 259 if WINDOWS else 4095
BITS = struct.calcsize("P") * 8  # the interpreter's, which the DLL must match
# The machine field of a PE file's header: the bitness each machine's code needs.
PE_MACHINE_BITS = {0x014C: 32, 0x8664: 64, 0xAA64: 64}  # x86, x64, ARM64

Loader = Callable[[str], ctypes.CDLL]


def file_name(simulator: bool, windows: bool = WINDOWS) -> str:
    """The name of the library file: its SONAME on Linux, the DLL on Windows."""
    if windows:
        return "TallidorUSBSim.dll" if simulator else "TallidorUSB.dll"
    return "libTallidorUSBSim.so.2" if simulator else "libTallidorUSB.so.2"


def bitness_folder(bits: int) -> str:
    """The subfolder of a package (and the SDK's bin and lib) that holds the DLLs of a bitness."""
    return "x64" if bits == 64 else "x86"


def package_files(simulator: bool, package_folder: str, windows: bool = WINDOWS, bits: int = BITS) -> list[str]:
    """Where in the package folder the library file is looked for, in order."""
    name = file_name(simulator, windows)
    beside = os.path.join(package_folder, name)
    if not windows:
        return [beside]
    return [os.path.join(package_folder, bitness_folder(bits), name), beside]


def dll_bits(path: str) -> Optional[int]:
    """The bitness a Windows DLL is built for, from its PE header; None when the file does not tell."""
    try:
        with open(path, "rb") as file:
            dos_header = file.read(64)
            if len(dos_header) < 64 or dos_header[:2] != b"MZ":
                return None
            file.seek(int.from_bytes(dos_header[60:64], "little"))
            signature = file.read(6)
    except OSError:
        return None
    if len(signature) < 6 or signature[:4] != b"PE\0\0":
        return None
    return PE_MACHINE_BITS.get(int.from_bytes(signature[4:6], "little"))


def needed_dll(bits: int) -> str:
    """What a process of the bitness needs, for the messages of a DLL that is not there or does not fit."""
    return f"this {bits}-bit Python needs the {bits}-bit DLL (the SDK's bin\\{bitness_folder(bits)})"


def printable(text: str) -> str:
    """The text with every character that a terminal would act on or hide escaped."""
    return "".join(c if c.isprintable() else c.encode("unicode_escape", "backslashreplace").decode("ascii") for c in text)


def _is_control(character: str) -> bool:
    code = ord(character)
    return code < 0x20 or 0x7F <= code <= 0x9F


def _is_undecodable(character: str) -> bool:
    # A byte of the environment that is not text in the system's encoding
    # (os.environ keeps it as a lone surrogate).
    return 0xDC80 <= ord(character) <= 0xDCFF


def named_file(environ: Mapping[str, str]) -> Optional[str]:
    """The absolute path that the environment names, or None.

    A value that cannot name a file is passed over with a LibraryFileWarning;
    one that names no library file raises LibraryNotFoundError.
    """
    for variable in (VARIABLE, OLD_VARIABLE):
        value = environ.get(variable, "")
        if not value:
            continue
        problem = _value_problem(value)
        if problem:
            _warn_outside_package(f"{variable} is ignored: {problem}; the library is searched for as without it")
            continue
        return _existing_file(variable, value)
    return None


def _value_problem(value: str) -> str:
    """What keeps the value from naming a file, or "" when nothing does."""
    if len(value) > MAX_VALUE_LENGTH:
        return f"it is longer than {MAX_VALUE_LENGTH} characters"
    if any(_is_control(c) for c in value):
        return "it holds control characters"
    if any(_is_undecodable(c) for c in value):
        return "it is not valid text in the system's encoding"
    return ""


def _warn_outside_package(text: str) -> None:
    # Shown at the program's line that first used the library, not inside
    # this package, so that the program's filters and its reader see where.
    frame: Optional[FrameType] = sys._getframe(1)
    level = 2  # warnings.warn's count for that frame
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == PACKAGE_FOLDER:
        level, frame = level + 1, frame.f_back
    warnings.warn(text, LibraryFileWarning, stacklevel=level)


def _existing_file(variable: str, value: str) -> str:
    path = os.path.abspath(value)  # a bare name is a file in the current folder, never a search
    if os.path.isdir(path):
        raise LibraryNotFoundError(f"{variable} names {printable(value)}, which is a folder, not a library file")
    if not os.path.isfile(path):
        raise LibraryNotFoundError(f"{variable} names {printable(value)}, which does not exist")
    return path


def _open(loader: Loader, path: str, windows: bool, bits: int) -> ctypes.CDLL:
    built_for = dll_bits(path) if windows else None
    if built_for is not None and built_for != bits:
        raise LibraryNotFoundError(f"{printable(path)} is a {built_for}-bit DLL; {needed_dll(bits)}")
    try:
        return loader(path)
    except OSError as error:
        raise LibraryNotFoundError(f"cannot load the library {printable(path)}: {printable(str(error))}") from None


def choose(
    simulator: bool, environ: Mapping[str, str], package_folder: str, windows: bool = WINDOWS, bits: int = BITS
) -> tuple[str, bool]:
    """The file to load, and whether it is a name for the system's search rather than a path."""
    named = named_file(environ)
    if named is not None:
        return named, False
    # A file in the package folder that does not load is the one meant; its
    # own error says more than a search elsewhere.
    for place in package_files(simulator, package_folder, windows, bits):
        if os.path.lexists(place):
            return place, False
    return file_name(simulator, windows), True


def load(
    simulator: bool,
    loader: Loader,
    environ: Mapping[str, str] = os.environ,
    package_folder: str = PACKAGE_FOLDER,
    windows: bool = WINDOWS,
    bits: int = BITS,
) -> tuple[ctypes.CDLL, str]:
    """The library and where it came from (a path, or the name the system's search found)."""
    chosen, searched = choose(simulator, environ, package_folder, windows, bits)
    if not searched:
        return _open(loader, chosen, windows, bits), chosen
    try:
        return loader(chosen), chosen
    except OSError as error:
        kind = "simulator library" if simulator else "library"
        subfolder = f", nor in its {bitness_folder(bits)} folder" if windows else ""
        needed = f"; {needed_dll(bits)}" if windows else ""
        raise LibraryNotFoundError(
            f"cannot find the TallidorUSB {kind} {chosen}: it is not beside the package "
            f"({printable(package_folder)}){subfolder}, and the system's library search failed "
            f"({printable(str(error))}); set {VARIABLE} to its file{needed}"
        ) from None
