#!/usr/bin/env bash
# The bindings against the simulator build of the library: the C++
# interface's suite; the Python package (pytest in a virtual environment of
# Debian's Python, its wheel and its metadata, and the package installed from
# the development files as the -dev package holds them); the .NET binding
# built as the library Tallidor.Usb with mcs, its tests under mono, and its
# NuGet package (nuget pack, with the native libraries for Linux and for
# 32-bit and 64-bit Windows); the Pascal units (fpc -Mdelphi), bound at load and loaded
# at run time; every binding's quickstart with a virtual reader (--sim); and
# one table of the bindings' choice of the library file, run against each
# binding's quickstart.
# Reuses the native build directory (TD_BUILD_DIR, default build-test).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh python3-venv python3-setuptools python3-wheel python3-pytest mono-mcs mono-devel fpc nuget \
  mingw-w64 unzip
build=${TD_BUILD_DIR:-build-test}
jobs=${JOBS:-$(nproc)}
work=$PWD/$build/bindings-stage
rm -rf "$work" && mkdir -p "$work"

fail() { echo "bindings: $*" >&2; exit 1; }

# Builds targets (build directory, targets...): a failed build fails the
# stage with its whole output; otherwise only its lines beyond the progress.
build_targets() {
  local dir=$1; shift
  local log
  log=$work/build-$(basename "$dir").log
  cmake --build "$dir" -j"$jobs" --target "$@" >"$log" 2>&1 || { cat "$log"; fail "the build of $* failed"; }
  grep -v -E "^\[ *[0-9]+%\] (Building|Built|Linking)" "$log" || true  # nothing left is no failure
}

# Every file the stage goes on with must be there.
require() {
  local file
  for file in "$@"; do [ -e "$file" ] || fail "the build left no $file"; done
}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
build_targets "$build" TallidorUSB TallidorUSBSim cpp_wrapper_tests cpp_quickstart cpp_quickstart_readers tallidord
library_dir=$PWD/$build/src
readers=$library_dir/libTallidorUSB.so.2
simulator=$library_dir/libTallidorUSBSim.so.2
require "$readers" "$simulator" "$build/tests/cpp_wrapper/cpp_wrapper_tests" "$build/bindings/cpp_quickstart"

# Runs a quickstart (name, command...) and checks that it read the virtual key.
quickstart() {
  local name=$1; shift
  local output
  output=$("$@") || { echo "$name quickstart failed:"; echo "$output"; return 1; }
  grep -q "key 0123456789AB family 23 CRC 5A" <<<"$output" && grep -q "page 0: *0\{2\}" <<<"$output" ||
    { echo "$name quickstart printed:"; echo "$output"; return 1; }
  echo "$name quickstart: ok"
}

echo "== C++"
"$build/tests/cpp_wrapper/cpp_wrapper_tests" --gtest_brief=1
quickstart C++ "$build/bindings/cpp_quickstart" --sim

echo "== Python"
# Built from a copy (the license link followed), so the build leaves nothing in the source tree.
cp -rL bindings/python "$work/python"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install -q --no-build-isolation --no-index "$work/python"
TALLIDOR_USB_LIBRARY=$simulator "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$work/python/tests"
quickstart Python env TALLIDOR_USB_LIBRARY="$simulator" "$work/venv/bin/python" bindings/python/examples/quickstart.py --sim
"$work/venv/bin/pip" wheel -q --no-build-isolation --no-index --no-deps -w "$work/wheel" "$work/python"
/usr/bin/python3 -m venv "$work/wheel-venv"
"$work/wheel-venv/bin/pip" install -q --no-index "$work"/wheel/tallidorusb-*.whl
TALLIDOR_USB_LIBRARY=$simulator "$work/wheel-venv/bin/python" -c '
import importlib.metadata, importlib.resources, tallidorusb, tallidorusb.sim
assert importlib.resources.files("tallidorusb").joinpath("py.typed").is_file()
meta = importlib.metadata.metadata("tallidorusb")
for field in ("License", "Author-email", "Project-URL", "Classifier", "Requires-Python"):
    assert meta.get_all(field), "the wheel has no " + field
files = [str(f) for f in importlib.metadata.files("tallidorusb")]
assert any(f.endswith(".dist-info/LICENSE") for f in files), "the wheel carries no LICENSE"
for module in (tallidorusb, tallidorusb.sim):
    assert all(hasattr(module, name) for name in module.__all__), module.__name__
print("wheel imports, library", tallidorusb.library_version())'
# As a user of the -dev package installs it: from a copy of its files.
cmake --install "$build" --component Development --prefix "$work/prefix" >/dev/null
cp -r "$work/prefix/share/tallidorusb/bindings/python" "$work/python-from-dev"
/usr/bin/python3 -m venv --system-site-packages "$work/dev-venv"
"$work/dev-venv/bin/pip" install -q --no-build-isolation --no-index "$work/python-from-dev"
quickstart "Python (from the -dev files)" env TALLIDOR_USB_LIBRARY="$simulator" "$work/dev-venv/bin/python" \
  "$work/prefix/share/tallidorusb/bindings/python/examples/quickstart.py" --sim

echo "== .NET"
dotnet_sources=(AssemblyInfo.cs TallidorUSB.Native.cs TallidorUSB.Loader.cs TallidorUSB.cs TallidorUSBSim.Native.cs)
mkdir -p "$work/dotnet"
mcs -nologo -warnaserror -target:library -out:"$work/dotnet/Tallidor.Usb.dll" "${dotnet_sources[@]/#/bindings/dotnet/}"
mcs -nologo -warnaserror -r:"$work/dotnet/Tallidor.Usb.dll" -out:"$work/dotnet/TallidorUSBTests.exe" \
  bindings/dotnet/tests/TallidorUSBTests.cs
mcs -nologo -warnaserror -r:"$work/dotnet/Tallidor.Usb.dll" -out:"$work/dotnet/Quickstart.exe" \
  bindings/dotnet/examples/Quickstart.cs
TALLIDOR_USB_LIBRARY=$simulator mono "$work/dotnet/TallidorUSBTests.exe"
quickstart .NET env TALLIDOR_USB_LIBRARY="$simulator" mono "$work/dotnet/Quickstart.exe" --sim

echo "-- the NuGet package"
windows_build=$PWD/$build/bindings-win32
cmake -S . -B "$windows_build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw32.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DTD_BUILD_TESTS=OFF -DTD_BUILD_TOOL=OFF >/dev/null
build_targets "$windows_build" TallidorUSB TallidorUSBSim
require "$windows_build/bin/TallidorUSB.dll" "$windows_build/bin/TallidorUSBSim.dll"
layout=$work/nuget
mkdir -p "$layout/lib/net45" "$layout/runtimes/win-x86/native" "$layout/runtimes/linux-x64/native"
cp "$work/dotnet/Tallidor.Usb.dll" "$layout/lib/net45/"
cp "$windows_build/bin/TallidorUSB.dll" "$windows_build/bin/TallidorUSBSim.dll" "$layout/runtimes/win-x86/native/"
windows64_build=$PWD/$build/bindings-win64
cmake -S . -B "$windows64_build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DTD_BUILD_TESTS=OFF -DTD_BUILD_TOOL=OFF >/dev/null
build_targets "$windows64_build" TallidorUSB TallidorUSBSim
require "$windows64_build/bin/TallidorUSB.dll" "$windows64_build/bin/TallidorUSBSim.dll"
mkdir -p "$layout/runtimes/win-x64/native"
cp "$windows64_build/bin/TallidorUSB.dll" "$windows64_build/bin/TallidorUSBSim.dll" "$layout/runtimes/win-x64/native/"
windows_runtimes=(win-x86 win-x64)
# Each folder holds the DLLs of its bitness, as the binding chooses them by the folder's name.
for runtime in "${windows_runtimes[@]}"; do
  format=$([ "$runtime" = win-x64 ] && echo pei-x86-64 || echo pei-i386)
  for file in "$layout/runtimes/$runtime/native/"*.dll; do
    x86_64-w64-mingw32-objdump -f "$file" | grep -q "file format $format\$" ||
      fail "runtimes/$runtime/native/$(basename "$file") is not a $format DLL"
  done
done
for file in "$readers" "$simulator"; do
  strip --strip-debug -o "$layout/runtimes/linux-x64/native/$(basename "$file")" "$file"
done
cp bindings/dotnet/README.md LICENSE "$layout/"
cp bindings/dotnet/Tallidor.Usb.nuget.xml "$layout/Tallidor.Usb.nuspec"  # nuget takes its manifest by this extension
nuget pack "$layout/Tallidor.Usb.nuspec" -BasePath "$layout" -OutputDirectory "$work" -NoPackageAnalysis \
  -NonInteractive >"$work/nuget.log" 2>&1 || { cat "$work/nuget.log"; fail "nuget pack failed"; }
package=$work/Tallidor.Usb.2.3.7.nupkg
require "$package"
unzip -Z1 "$package" | sort >"$work/nupkg.txt"
entries=(Tallidor.Usb.nuspec lib/net45/Tallidor.Usb.dll LICENSE README.md
  runtimes/linux-x64/native/libTallidorUSB.so.2 runtimes/linux-x64/native/libTallidorUSBSim.so.2)
for runtime in "${windows_runtimes[@]}"; do
  entries+=("runtimes/$runtime/native/TallidorUSB.dll" "runtimes/$runtime/native/TallidorUSBSim.dll")
done
for entry in "${entries[@]}"; do
  grep -qx "$entry" "$work/nupkg.txt" || { cat "$work/nupkg.txt"; fail "the NuGet package has no $entry"; }
done
echo "$(basename "$package"): $(wc -l <"$work/nupkg.txt") entries, the assembly and both native libraries for" \
  "${windows_runtimes[*]} linux-x64"

echo "== Pascal"
pascal_build() {  # output folder, defines and program
  local out=$1; shift
  mkdir -p "$out"
  fpc -Mdelphi -Sew -vew -l- -FU"$out" -FE"$out" -Fl"$library_dir" -Fubindings/pascal "$@" >"$out/build.log" 2>&1 ||
    { cat "$out/build.log"; fail "fpc failed on ${*: -1}"; }
}
pascal_build "$work/pascal-static" -dTALLIDORUSB_SIMULATOR bindings/pascal/tests/TallidorUSBTest.pas
pascal_build "$work/pascal-dynamic" -dTALLIDORUSB_DYNAMIC bindings/pascal/tests/TallidorUSBTest.pas
pascal_build "$work/pascal-dynamic" bindings/pascal/examples/quickstart.pas
require "$work/pascal-static/TallidorUSBTest" "$work/pascal-dynamic/TallidorUSBTest" "$work/pascal-dynamic/quickstart"
echo "-- bound when the program loads"
LD_LIBRARY_PATH=$library_dir "$work/pascal-static/TallidorUSBTest"
echo "-- loaded at run time"
TALLIDOR_USB_LIBRARY=$simulator "$work/pascal-dynamic/TallidorUSBTest"
quickstart Pascal env TALLIDOR_USB_LIBRARY="$simulator" "$work/pascal-dynamic/quickstart" --sim
echo "-- the path function's export name, with the defines of each Windows target"
# Debian's fpc has no Windows units: the units are compiled for Linux with the
# targets' defines (both units; the dynamic one in a program that prints the name).
mkdir -p "$work/pascal-names"
printf 'program names;\nuses TallidorUSBDynamic;\nbegin\n  WriteLn(TallidorUSBLibraryPathExport);\nend.\n' \
  >"$work/pascal-names/names.pas"
while read -r target expected words; do
  read -r -a defines <<<"$words"
  out=$work/pascal-names/$target
  pascal_build "$out" "${defines[@]}" bindings/pascal/TallidorUSB.pas
  pascal_build "$out" "${defines[@]}" "$work/pascal-names/names.pas"
  name=$("$out/names")
  [ "$name" = "$expected" ] || fail "the Pascal units bind the path function as $name for $target, not $expected"
  echo "$target: $name"
done <<'TARGETS'
linux tdUSBGetLibraryPath
win32 _tdUSBGetLibraryPath@8 -dMSWINDOWS -dWIN32
win64 tdUSBGetLibraryPath -dMSWINDOWS -dWIN64
TARGETS

echo "== The choice of the library file"
cp -r bindings/tests "$work/choice"
TD_READERS_LIBRARY=$readers TD_SIMULATOR_LIBRARY=$simulator \
  TD_PYTHON_QUICKSTART=$PWD/bindings/python/examples/quickstart.py TD_DOTNET_PROGRAMS=$work/dotnet \
  TD_PASCAL_QUICKSTART=$work/pascal-dynamic/quickstart PYTHONDONTWRITEBYTECODE=1 \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$work/choice"

echo "== Every quickstart through the reader daemon"
# On the library for real readers, which reaches the daemon's virtual reader
# (tests/daemon_mode/with_daemon.sh: TALLIDOR_USB_MODE=daemon and its own socket).
daemon_quickstart() {
  local name=$1; shift
  local output
  output=$(tests/daemon_mode/with_daemon.sh "$build/daemon/tallidord" -- "$@") ||
    { echo "$name quickstart through the daemon failed:"; echo "$output"; return 1; }
  grep -q "key 5A00000003E9 family 23 CRC FC" <<<"$output" ||
    { echo "$name quickstart through the daemon printed:"; echo "$output"; return 1; }
  echo "$name quickstart through the daemon: ok"
}
daemon_quickstart C++ "$build/bindings/cpp_quickstart_readers"
daemon_quickstart Python env TALLIDOR_USB_LIBRARY="$readers" "$work/venv/bin/python" bindings/python/examples/quickstart.py
daemon_quickstart .NET env TALLIDOR_USB_LIBRARY="$readers" mono "$work/dotnet/Quickstart.exe"
daemon_quickstart Pascal env TALLIDOR_USB_LIBRARY="$readers" "$work/pascal-dynamic/quickstart"
echo "bindings: all passed"
