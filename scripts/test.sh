#!/usr/bin/env bash
# Installs what is missing, builds every target and runs every test: natively,
# under AddressSanitizer and UndefinedBehaviorSanitizer, under ThreadSanitizer,
# a short run of each fuzz target, both Windows builds under Wine, and the
# release packages.
#
# The suites run side by side, each into a log of its own that is printed
# when it is done: first the native ones with the release packages (which
# end their own Wine server), then the two Windows builds.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native asan tsan fuzz win64 win32

jobs=$(nproc)
logs="$root/build/test-logs"
rm -rf "$logs"
mkdir -p "$logs"

start() {  # NAME COMMAND...: runs in the background, its output in the log
    local name=$1
    shift
    ( "$@" >"$logs/$name.log" 2>&1; echo $? >"$logs/$name.status" ) &
}

suite() {  # PRESET
    rm -rf "build/$1/tests/scratch"
    ctest --preset "$1" -j "$jobs"
}

finish() {  # NAME...: waits, prints each log, and tells whether all passed
    wait
    local ok=0
    for name in "$@"; do
        echo "== tests: $name"
        cat "$logs/$name.log"
        [ "$(cat "$logs/$name.status")" = 0 ] || ok=1
    done
    return $ok
}

status=0
for preset in native asan tsan fuzz; do start "$preset" suite "$preset"; done
start "release packages" bash tests/check_release.sh
finish native asan tsan fuzz "release packages" || status=1

source "$root/scripts/wine-session.sh"
trap stop_wine EXIT
for preset in win64 win32; do start "$preset" suite "$preset"; done
finish win64 win32 || status=1
exit $status
