"""Which library file is loaded.

TALLIDOR_USB_LIBRARY (or its old name TALLIDORUSB_LIBRARY) names the file;
without it the file is looked for beside this package, then through the
system's search: by the SONAME on Linux (libTallidorUSB.so.2, or
libTallidorUSBSim.so.2 for the simulator), as the DLL on Windows. The
variable's value comes from outside: it is bounded and checked, and every
text shown from it is made safe for a terminal first. A value that cannot
name a file (too long, a control character, not text) is ignored with a
LibraryFileWarning, as tdusb ignores it, and the file is searched for as
without it; a value that names a missing file or a folder is an error.
"""

from __future__ import annotations

import ctypes
import os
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

Loader = Callable[[str], ctypes.CDLL]


def file_name(simulator: bool, windows: bool = WINDOWS) -> str:
    """The name of the library file: its SONAME on Linux, the DLL on Windows."""
    if windows:
        return "TallidorUSBSim.dll" if simulator else "TallidorUSB.dll"
    return "libTallidorUSBSim.so.2" if simulator else "libTallidorUSB.so.2"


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


def _open(loader: Loader, path: str) -> ctypes.CDLL:
    try:
        return loader(path)
    except OSError as error:
        raise LibraryNotFoundError(f"cannot load the library {printable(path)}: {printable(str(error))}") from None


def load(
    simulator: bool,
    loader: Loader,
    environ: Mapping[str, str] = os.environ,
    package_folder: str = PACKAGE_FOLDER,
) -> tuple[ctypes.CDLL, str]:
    """The library and where it came from (a path, or the name the system's search found)."""
    named = named_file(environ)
    if named is not None:
        return _open(loader, named), named
    name = file_name(simulator)
    beside = os.path.join(package_folder, name)
    # A file beside the package that does not load is the one meant; its
    # own error says more than a search elsewhere.
    if os.path.lexists(beside):
        return _open(loader, beside), beside
    try:
        return loader(name), name
    except OSError as error:
        kind = "simulator library" if simulator else "library"
        raise LibraryNotFoundError(
            f"cannot find the TallidorUSB {kind} {name}: it is not beside the package "
            f"({printable(package_folder)}), and the system's library search failed ({printable(str(error))}); "
            f"set {VARIABLE} to its file"
        ) from None
