#!/usr/bin/env bash
# Installs what is missing, builds every target and runs every test: natively,
# under AddressSanitizer and UndefinedBehaviorSanitizer, under ThreadSanitizer,
# a short run of each fuzz target, both Windows builds under Wine, and the
# release packages.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native asan tsan fuzz win64 win32

source "$root/scripts/wine-session.sh"
trap stop_wine EXIT

jobs=$(nproc)
status=0
for preset in native asan tsan fuzz win64 win32; do
    echo "== tests: $preset"
    rm -rf "build/$preset/tests/scratch"
    ctest --preset "$preset" -j "$jobs" || status=1
done
echo "== tests: release packages"
bash tests/check_release.sh || status=1
exit $status
