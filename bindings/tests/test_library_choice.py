"""Which library file each binding loads: one table, run against every binding's quickstart.

The variable set or not, a file beside the program (the package, for Python)
or found through the system's search (here LD_LIBRARY_PATH), with --sim or
without. A value that cannot name a file is ignored with one diagnostic (in
Python a LibraryFileWarning, which the warning display follows with the
program's line) and the search goes on as without it. Every run that fails
ends with one clear message and exit code 1: never a traceback, a runtime's
own loader text or an unescaped byte from outside.

The bindings stage names what to run (a binding without its variable is
skipped):
  TD_READERS_LIBRARY, TD_SIMULATOR_LIBRARY  the built libraries
  TD_PYTHON_QUICKSTART   bindings/python/examples/quickstart.py (run with this Python,
                         whose tallidorusb package is copied and used)
  TD_DOTNET_PROGRAMS     the folder with Quickstart.exe and Tallidor.Usb.dll (run with mono)
  TD_PASCAL_QUICKSTART   the Pascal quickstart program
"""

from __future__ import annotations

import functools
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import pytest

READERS_NAME = "libTallidorUSB.so.2"
SIMULATOR_NAME = "libTallidorUSBSim.so.2"
CHOICE_VARIABLES = ("TALLIDOR_USB_LIBRARY", "TALLIDORUSB_LIBRARY", "LD_LIBRARY_PATH")
FOREIGN_TEXTS = ("Traceback", "Unhandled Exception", "assembly:<unknown", "EntryPointNotFoundException",
                 "DllNotFoundException", "TypeInitializationException", "error while loading shared libraries")
READ_THE_KEY = "key 0123456789AB family 23 CRC 5A"
IGNORED = "TALLIDOR_USB_LIBRARY is ignored: "
SEARCHED_WITHOUT = "; the library is searched for as without it"
LONGEST_PATH = 4095  # PATH_MAX without its terminator, as tdusb bounds the variable


def built(variable: str) -> Path:
    value = os.environ.get(variable)
    if not value:
        pytest.skip(f"{variable} is not set")
    return Path(value)


@dataclass
class Files:
    """What a folder holds: name -> "readers", "simulator" or "broken"."""

    entries: dict[str, str] = field(default_factory=dict)

    def lay_out(self, folder: Path) -> None:
        for name, kind in self.entries.items():
            target = folder / name
            if kind == "broken":
                target.write_text("not a library\n")
            else:
                target.symlink_to(built("TD_READERS_LIBRARY" if kind == "readers" else "TD_SIMULATOR_LIBRARY"))


@dataclass
class Case:
    name: str
    variables: dict[str, str]  # values; "{sim}", "{readers}" and "{tmp}" are filled in
    beside: Files
    system: Files
    sim: bool
    ok: bool
    says: Optional[str]  # a text the output must hold
    ignored: Optional[str] = None  # why the diagnostic says the variable is ignored; None: no diagnostic
    bindings: tuple[str, ...] = ("python", "dotnet", "pascal")


NONE = Files()
SIM_BESIDE = Files({SIMULATOR_NAME: "simulator"})
BROKEN_SIM = Files({SIMULATOR_NAME: "broken"})
CASES = [
    Case("variable names the simulator", {"TALLIDOR_USB_LIBRARY": "{sim}"}, NONE, NONE, True, True, READ_THE_KEY),
    Case("the old name still works", {"TALLIDORUSB_LIBRARY": "{sim}"}, NONE, NONE, True, True, READ_THE_KEY),
    Case("the new name wins over the old", {"TALLIDOR_USB_LIBRARY": "{sim}", "TALLIDORUSB_LIBRARY": "{tmp}/gone.so"},
         NONE, NONE, True, True, READ_THE_KEY),
    Case("variable wins over the file beside", {"TALLIDOR_USB_LIBRARY": "{sim}"}, BROKEN_SIM, NONE, True, True,
         READ_THE_KEY),
    Case("--sim against the library for readers", {"TALLIDOR_USB_LIBRARY": "{readers}"}, NONE, NONE, True, False,
         "is not the simulator build"),
    Case("the library for readers finds none", {"TALLIDOR_USB_LIBRARY": "{readers}"}, NONE, NONE, False, False,
         "0 reader(s)"),
    Case("variable names no file", {"TALLIDOR_USB_LIBRARY": "{tmp}/gone.so"}, NONE, NONE, True, False,
         "which does not exist"),
    Case("variable names a folder", {"TALLIDOR_USB_LIBRARY": "{tmp}"}, NONE, NONE, True, False, "which is a folder"),
    Case("a control character is ignored", {"TALLIDOR_USB_LIBRARY": "{tmp}/\x1b[2J.so"}, SIM_BESIDE, NONE, True, True,
         READ_THE_KEY, "it holds control characters"),
    Case("a control character is ignored for the system's search", {"TALLIDOR_USB_LIBRARY": "{tmp}/\x07.so"}, NONE,
         SIM_BESIDE, True, True, READ_THE_KEY, "it holds control characters"),
    Case("a value one longer than a path is ignored", {"TALLIDOR_USB_LIBRARY": "/" + "x" * LONGEST_PATH}, SIM_BESIDE,
         NONE, True, True, READ_THE_KEY, f"it is longer than {LONGEST_PATH} "),
    Case("a value as long as a path is used", {"TALLIDOR_USB_LIBRARY": "/" + "x" * (LONGEST_PATH - 1)}, SIM_BESIDE,
         NONE, True, False, "TALLIDOR_USB_LIBRARY "),
    Case("an ignored value leaves the old name",
         {"TALLIDOR_USB_LIBRARY": "{tmp}/\x1b.so", "TALLIDORUSB_LIBRARY": "{sim}"}, NONE, NONE, True, True,
         READ_THE_KEY, "it holds control characters"),
    Case("an ignored value and nothing to find", {"TALLIDOR_USB_LIBRARY": "{tmp}/\x1b.so"}, NONE, NONE, True, False,
         "cannot find the TallidorUSB simulator library", "it holds control characters"),
    # Python and .NET read the environment as text; Pascal, as tdusb, takes the bytes for a path.
    Case("bytes that are not text are ignored", {"TALLIDOR_USB_LIBRARY": "{tmp}/\udcff.so"}, SIM_BESIDE, NONE, True,
         True, READ_THE_KEY, "it is not valid text in the system's encoding", bindings=("python", "dotnet")),
    Case("bytes that are not text are a path", {"TALLIDOR_USB_LIBRARY": "{tmp}/\udcff.so"}, SIM_BESIDE, NONE, True,
         False, "which does not exist", bindings=("pascal",)),
    Case("the simulator beside the program", {}, SIM_BESIDE, NONE, True, True, READ_THE_KEY),
    Case("beside the program comes before the system", {}, SIM_BESIDE, BROKEN_SIM, True, True, READ_THE_KEY),
    Case("a broken file beside the program is not passed over", {}, BROKEN_SIM, SIM_BESIDE, True, False,
         "cannot load the library"),
    Case("the simulator through the system's search", {}, NONE, SIM_BESIDE, True, True, READ_THE_KEY),
    Case("--sim looks for the simulator's file", {}, Files({READERS_NAME: "readers"}), NONE, True, False,
         "cannot find the TallidorUSB simulator library " + SIMULATOR_NAME),
    Case("the library for readers through the system's search", {}, NONE, Files({READERS_NAME: "readers"}), False,
         False, "0 reader(s)"),
    Case("no simulator anywhere", {}, NONE, NONE, True, False, "cannot find the TallidorUSB simulator library"),
    Case("no library anywhere", {}, NONE, NONE, False, False, "cannot find the TallidorUSB library " + READERS_NAME),
]


# Each binding lays its quickstart out in a fresh folder and gives the command
# and the folder the quickstart counts as "beside".
def python_quickstart(folder: Path, env: dict[bytes, bytes]) -> tuple[list[str], Path]:
    script = built("TD_PYTHON_QUICKSTART")
    import tallidorusb

    packages = folder / "packages"
    shutil.copytree(Path(tallidorusb.__file__).parent, packages / "tallidorusb",
                    ignore=shutil.ignore_patterns("__pycache__"))
    env[b"PYTHONPATH"] = os.fsencode(packages)
    env[b"PYTHONDONTWRITEBYTECODE"] = b"1"
    return [sys.executable, str(script)], packages / "tallidorusb"


def dotnet_quickstart(folder: Path, env: dict[bytes, bytes]) -> tuple[list[str], Path]:
    programs = built("TD_DOTNET_PROGRAMS")
    for name in ("Quickstart.exe", "Tallidor.Usb.dll"):
        shutil.copy(programs / name, folder / name)
    return ["mono", str(folder / "Quickstart.exe")], folder


def pascal_quickstart(folder: Path, env: dict[bytes, bytes]) -> tuple[list[str], Path]:
    program = built("TD_PASCAL_QUICKSTART")
    shutil.copy(program, folder / "quickstart")
    return [str(folder / "quickstart")], folder


BINDINGS: dict[str, Callable[[Path, dict[bytes, bytes]], tuple[list[str], Path]]] = {
    "python": python_quickstart,
    "dotnet": dotnet_quickstart,
    "pascal": pascal_quickstart,
}


@functools.lru_cache(maxsize=None)
def system_finds(name: str) -> bool:
    """Whether the system's search finds the file without LD_LIBRARY_PATH (an installed library)."""
    env = {key: value for key, value in os.environ.items() if key not in CHOICE_VARIABLES}
    probe = f"import ctypes\ntry:\n ctypes.CDLL({name!r})\nexcept OSError:\n raise SystemExit(1)"
    return subprocess.run([sys.executable, "-c", probe], env=env).returncode == 0


@pytest.mark.parametrize("binding", BINDINGS)
@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_library_choice(binding: str, case: Case, tmp_path: Path) -> None:
    if binding not in case.bindings:
        pytest.skip(f"not a case for {binding}")
    searches = not case.variables or case.ignored is not None
    if searches and not case.ok and (system_finds(READERS_NAME) or system_finds(SIMULATOR_NAME)):
        pytest.skip("the library is installed, so the system's search finds it")
    env = {os.fsencode(key): os.fsencode(value) for key, value in os.environ.items() if key not in CHOICE_VARIABLES}
    run_folder = tmp_path / "program"
    run_folder.mkdir()
    command, beside = BINDINGS[binding](run_folder, env)
    case.beside.lay_out(beside)
    system = tmp_path / "system"
    system.mkdir()
    case.system.lay_out(system)
    env[b"LD_LIBRARY_PATH"] = os.fsencode(system)
    fill = {"{sim}": str(built("TD_SIMULATOR_LIBRARY")), "{readers}": str(built("TD_READERS_LIBRARY")),
            "{tmp}": str(tmp_path)}
    for variable, value in case.variables.items():
        for placeholder, text in fill.items():
            value = value.replace(placeholder, text)
        env[variable.encode()] = os.fsencode(value)  # "\udcff" becomes the byte 0xFF

    done = subprocess.run(command + (["--sim"] if case.sim else []), env=env, capture_output=True, timeout=120)
    output = (done.stdout + done.stderr).decode("utf-8", errors="backslashreplace")
    assert (done.returncode == 0) == case.ok, output
    if case.says is not None:
        assert case.says in output, output
    for text in FOREIGN_TEXTS:
        assert text not in output
    assert b"\x1b" not in done.stdout + done.stderr and b"\xff" not in done.stdout + done.stderr
    errors = done.stderr.decode("utf-8", "replace").strip().splitlines()
    if case.ignored is None:
        assert IGNORED not in output, output
    else:
        diagnostics = [line for line in errors if IGNORED in line]
        assert len(diagnostics) == 1, output
        assert IGNORED + case.ignored in diagnostics[0] and diagnostics[0].endswith(SEARCHED_WITHOUT), output
        errors = [line for line in errors if line not in diagnostics and not warning_source(binding, line)]
    if not case.ok:
        assert done.returncode == 1, output
        assert len(errors) <= 1, output


def warning_source(binding: str, line: str) -> bool:
    """Whether the line is the program's own line that Python's warning display shows under a warning."""
    return binding == "python" and line.startswith("  ")
