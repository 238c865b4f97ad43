#!/usr/bin/env bash
# The bindings against the simulator build of the library: the C++
# interface's suite, the Python package (pytest in a virtual environment of
# Debian's Python, then its wheel installed into a fresh one), the .NET
# binding (mcs, mono) and the Pascal unit (fpc -Mdelphi), and every binding's
# quickstart example with a virtual reader (--sim).
# Reuses the native build directory (TD_BUILD_DIR, default build-test).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh python3-venv python3-setuptools python3-wheel python3-pytest mono-mcs mono-devel fpc
build=${TD_BUILD_DIR:-build-test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j"$(nproc)" --target TallidorUSBSim cpp_wrapper_tests cpp_quickstart |
  grep -v -E "^\[ *[0-9]+%\] (Building|Built|Linking)" || true
library_dir=$PWD/$build/src
simulator=$library_dir/libTallidorUSBSim.so
work=$PWD/$build/bindings-stage
rm -rf "$work" && mkdir -p "$work"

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
"$build/tests/cpp_wrapper_tests" --gtest_brief=1
quickstart C++ "$build/bindings/cpp_quickstart" --sim

echo "== Python"
# Built from a copy, so the build leaves nothing in the source tree.
cp -r bindings/python "$work/python"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install -q --no-build-isolation --no-index "$work/python"
TALLIDORUSB_LIBRARY=$simulator "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$work/python/tests"
quickstart Python env TALLIDORUSB_LIBRARY="$simulator" "$work/venv/bin/python" bindings/python/examples/quickstart.py --sim
"$work/venv/bin/pip" wheel -q --no-build-isolation --no-index --no-deps -w "$work/wheel" "$work/python"
/usr/bin/python3 -m venv "$work/wheel-venv"
"$work/wheel-venv/bin/pip" install -q --no-index "$work"/wheel/tallidorusb-*.whl
TALLIDORUSB_LIBRARY=$simulator "$work/wheel-venv/bin/python" -c '
import importlib.resources, tallidorusb, tallidorusb.sim
assert importlib.resources.files("tallidorusb").joinpath("py.typed").is_file()
print("wheel imports, library", tallidorusb.library_version())'

echo "== .NET"
dotnet_sources=(bindings/dotnet/TallidorUSB.Native.cs bindings/dotnet/TallidorUSB.cs bindings/dotnet/TallidorUSBSim.Native.cs)
mcs -nologo -warnaserror -out:"$work/TallidorUSBTests.exe" "${dotnet_sources[@]}" bindings/dotnet/tests/TallidorUSBTests.cs
mcs -nologo -warnaserror -out:"$work/Quickstart.exe" "${dotnet_sources[@]}" bindings/dotnet/examples/Quickstart.cs
# The name the declarations import, mapped to the simulator for both programs.
for program in TallidorUSBTests Quickstart; do
  printf '<configuration>\n  <dllmap dll="TallidorUSB" target="%s"/>\n</configuration>\n' "$simulator" \
    >"$work/$program.exe.config"
done
mono "$work/TallidorUSBTests.exe"
quickstart .NET mono "$work/Quickstart.exe" --sim

echo "== Pascal"
mkdir -p "$work/pascal"
for program in bindings/pascal/tests/TallidorUSBTest.pas bindings/pascal/examples/quickstart.pas; do
  fpc -Mdelphi -dTALLIDORUSB_SIMULATOR -Sew -vew -l- -FU"$work/pascal" -FE"$work/pascal" -Fl"$library_dir" \
    -Fubindings/pascal "$program" >"$work/pascal/build.log" 2>&1 || { cat "$work/pascal/build.log"; exit 1; }
done
LD_LIBRARY_PATH=$library_dir "$work/pascal/TallidorUSBTest"
quickstart Pascal env LD_LIBRARY_PATH="$library_dir" "$work/pascal/quickstart" --sim
echo "bindings: all passed"
