#!/usr/bin/env bash
# Configures and builds the given presets (default: native win64 win32), all
# at once: one build alone leaves most cores idle while it configures and
# links. Each build's output goes to build/PRESET.log, printed when it fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native win64 win32)
mkdir -p build
# twice the cores shared out: the builds seldom compile at the same moment
jobs=$(( ($(nproc) * 2 + ${#presets[@]} - 1) / ${#presets[@]} ))
[ "$jobs" -ge 2 ] || jobs=2

build() {  # PRESET
    if [ ! -f "build/$1/build.ninja" ]; then
        cmake --preset "$1" -G Ninja >/dev/null
    fi
    cmake --build --preset "$1" -j "$jobs"
}

pids=()
for preset in "${presets[@]}"; do
    build "$preset" >"build/$preset.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!presets[@]}"; do
    if wait "${pids[$i]}"; then
        echo "built ${presets[$i]}"
    else
        echo "build of ${presets[$i]} failed:"
        cat "build/${presets[$i]}.log"
        status=1
    fi
done
exit $status
