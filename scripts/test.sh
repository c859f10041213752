#!/usr/bin/env bash
# Installs what is missing, builds every target and runs every test: natively,
# under AddressSanitizer and UndefinedBehaviorSanitizer, under ThreadSanitizer,
# a short run of each fuzz target, both Windows builds under Wine, and the
# release packages.
#
# The release packages are built and the Wine prefix made while the test
# builds are built; then the native suites run side by side with them, and
# the packages' checks once the packages are there, each into a log of its
# own that is printed when all are done; the two Windows suites after them,
# side by side.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"

# A run takes about 4.5 GB at its peak (the builds, the Wine prefix, the suites' meshes): the
# room is said first, so that a full disk shows as the cause of the failures it makes.
free_mb=$(df --output=avail -m "$root" | tail -1 | tr -d ' ')
echo "disk: $free_mb MB free under $root"
[ "$free_mb" -ge 5500 ] || echo "warning: under 5500 MB free; a run takes about 4500 MB" >&2

jobs=$(nproc)
logs="$root/build/test-logs"
rm -rf "$logs"
mkdir -p "$logs"

# A part that has not ended within this is stopped, and fails with its log:
# a hang ends the run with its name rather than at CI's limit.
part_limit=1800
declare -A pids
start() {  # NAME COMMAND...: runs in the background, its output in the log
    local name=$1
    shift
    (
        timeout --kill-after=30 "$part_limit" "$@" >"$logs/$name.log" 2>&1
        status=$?
        [ "$status" = 124 ] && echo "$name: stopped after $part_limit s" >>"$logs/$name.log"
        echo "$status" >"$logs/$name.status"
        echo "ended: $name ($( [ "$status" = 0 ] && echo passed || echo "failed, $status"))"
    ) &
    pids[$name]=$!
}

finish() {  # NAME...: waits, prints each log, and tells whether all passed
    wait
    local ok=0
    for name in "$@"; do
        echo "== $name"
        cat "$logs/$name.log"
        [ "$(cat "$logs/$name.status")" = 0 ] || ok=1
    done
    return $ok
}

suite() {  # PRESET: its tests, from a clean scratch folder, in the background
    rm -rf "build/$1/tests/scratch"
    start "tests: $1" ctest --preset "$1" -j "$jobs"
}

status=0
start "building the release packages" bash tests/check_release.sh --build-only
start "making the Wine prefix" scripts/wine-run.sh cmd /c exit
"$root/scripts/build.sh" native asan tsan fuzz win64 win32

# the native suites need neither the packages nor Wine: they start at once
for preset in native asan tsan fuzz; do suite "$preset"; done
wait "${pids["building the release packages"]}" || true
start "tests: release packages" bash tests/check_release.sh --built
finish "building the release packages" "making the Wine prefix" "tests: native" "tests: asan" "tests: tsan" \
    "tests: fuzz" "tests: release packages" || status=1

# both Windows suites side by side, on the one Wine server, each with half the jobs
source "$root/scripts/wine-session.sh"
trap stop_wine EXIT
jobs=$(( (jobs + 1) / 2 ))
for preset in win64 win32; do suite "$preset"; done
finish "tests: win64" "tests: win32" || status=1
exit $status
