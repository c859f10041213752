#!/usr/bin/env bash
# Configures and builds the given presets (default: native win64 win32).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native win64 win32)
for preset in "${presets[@]}"; do
    if [ ! -f "build/$preset/build.ninja" ]; then
        cmake --preset "$preset" -G Ninja >/dev/null
    fi
    cmake --build --preset "$preset"
done
