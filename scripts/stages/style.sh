#!/usr/bin/env bash
# The sources as .clang-format writes them; src/ built by clang with its
# thread-safety analysis (-Wthread-safety -Werror: every field a mutex guards
# is read and written only under it); and clang-tidy's checks of .clang-tidy
# on src/. The Windows platform files (and the client's pipe stream) need the
# mingw headers and are left to the compilers of the Windows stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh clang clang-format clang-tidy

git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror

# clang-tidy reads the compile commands of this build, made by clang, so that
# it meets only flags it knows.
dir=build-style
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" -DTD_BUILD_TESTS=OFF -DTD_BUILD_TOOL=OFF >/dev/null
# clang-tidy needs only the compile commands (and the include roots that the
# configuration links): it runs beside the build.
tidy_log=$dir/clang-tidy.log
git ls-files -z 'src/*.cpp' ':!:src/platform/win32/*' ':!:src/platform/system/win32/*' ':!:src/client/named_pipe_stream.cpp' |
  xargs -0 -P "$(nproc)" -n 1 clang-tidy -p "$dir" --quiet >"$tidy_log" 2>&1 &
tidy_pid=$!
trap 'kill "$tidy_pid" 2>/dev/null || true' EXIT
cmake --build "$dir" -j"$(nproc)" >/dev/null

# The analysis is awake: a guarded field read without its mutex must not compile.
probe_command=$(python3 - "$dir" <<'PY'
import json, shlex, sys
for entry in json.load(open(sys.argv[1] + "/compile_commands.json")):
    if entry["file"].endswith("src/core/reader_input.cpp"):
        words = shlex.split(entry["command"])
        drop = {"-o", "-c"}
        kept, skip = [], False
        for word in words:
            if skip:
                skip = False
            elif word in drop:
                skip = True
            elif not word.endswith("reader_input.cpp"):
                kept.append(word)
        print(shlex.join(kept + ["-fsyntax-only", "-x", "c++", "-"]))
        break
PY
)
probe='#include "core/reader_input.h"
int ExchangesWithoutTheLock(td::InputSlot& slot) { return slot.exchanges; }'
if (cd "$dir/src" && echo "$probe" | eval "$probe_command") 2>/dev/null; then
  echo "style: an unguarded read of a guarded field compiled; the thread-safety analysis is not on" >&2
  exit 1
fi
tidy_status=0
wait "$tidy_pid" || tidy_status=$?
trap - EXIT
sed '/^[0-9]* warnings generated\.$/d' "$tidy_log"
if [ "$tidy_status" -ne 0 ]; then
  echo "style: clang-tidy finds faults (above)" >&2
  exit 1
fi
echo "style: formatted, thread-safe as far as clang's analysis sees, and clang-tidy finds nothing"
