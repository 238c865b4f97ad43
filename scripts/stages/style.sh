#!/usr/bin/env bash
# The sources as .clang-format writes them, and clang-tidy's checks of
# .clang-tidy on src/. The Windows platform files need the mingw headers and
# are left to the compilers of the Windows stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh clang clang-format clang-tidy

git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror

# clang-tidy reads the compile commands of a build made by clang, so that it
# meets only flags it knows.
dir=build-style
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DTD_BUILD_TESTS=OFF -DTD_BUILD_TOOL=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" >/dev/null
git ls-files -z 'src/*.cpp' ':!:src/platform/win32/*' ':!:src/platform/system/win32/*' |
  xargs -0 -P "$(nproc)" -n 4 clang-tidy -p "$dir" --quiet 2>&1 | sed '/^[0-9]* warnings generated\.$/d'
echo "style: formatted, and clang-tidy finds nothing"
