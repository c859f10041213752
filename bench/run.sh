#!/usr/bin/env bash
# The split benchmark on all three builds: first the byte-identity check of the
# tiles against the reference model (a 20 MB mesh, LF and CR LF), then the
# timed runs side by side.
#
#   bash bench/run.sh [MEGABYTES [TILES [FOLDER]]]     (default: 500 4 build/bench)
#
# FOLDER should be on the disk the host application saves to; a RAM disk
# (/dev/shm) shows the plug-in's own share of the time more plainly.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
megabytes=${1:-500}
tiles=${2:-4}
folder=${3:-$root/build/bench}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native win64 win32
source "$root/scripts/wine-session.sh"
trap 'stop_wine; rm -rf "$folder"/native "$folder"/win64 "$folder"/win32' EXIT

run() {  # BUILD ARGS...
    local build=$1
    shift
    mkdir -p "$folder/$build"
    if [ "$build" = native ]; then
        build/native/bin/varnock-bench build/native/bin/libVarnock.so "$folder/$build" "$@"
    else
        (cd "build/$build/bin" && "$root/scripts/wine-run.sh" varnock-bench.exe Varnock.dll "$folder/$build" "$@")
    fi | grep -v -e '^Opening file:' -e '^writing: '
}

for build in native win64 win32; do
    for ends in lf crlf; do
        run "$build" check 20 "$tiles" "$ends"
    done
done
echo
echo "build  ends   source tiles     split    copies   ratio  MB/s per pass   peak memory"
for build in native win64 win32; do
    for ends in crlf lf; do
        run "$build" time "$megabytes" "$tiles" "$ends"
    done
    rm -rf "${folder:?}/$build"
done
