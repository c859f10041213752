#!/usr/bin/env bash
# Builds the Python package's wheel around one build of the C library:
#
#   bash scripts/wheel.sh LIBRARY PLATFORM OUTDIR
#
# PLATFORM: linux_x86_64, win_amd64 or win32. OUTDIR gets
# varnock-VERSION-py3-none-PLATFORM.whl: the package (python/) with the
# library beside it. Debian's setuptools, wheel and build make it, without
# isolation: nothing is downloaded (Debian's own python3, whatever else is on the PATH). Two runs on one commit give the same
# bytes (SOURCE_DATE_EPOCH: the commit's time).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
library=$1
platform=$2
out=$(mkdir -p "$3" && cd "$3" && pwd)
version=$(sed -n 's/^project(Varnock VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
stage="$root/build/wheel-stage/$platform"
rm -rf "$stage"
mkdir -p "$stage"
cp -r "$root/python/." "$stage/"
rm -rf "$stage/build" "$stage"/*.egg-info "$stage/varnock/__pycache__"
cp "$library" "$stage/varnock/"
sed -i "s/^version = \"0.0.0\"/version = \"$version\"/" "$stage/pyproject.toml"
printf '[bdist_wheel]\npython_tag = py3\nplat_name = %s\n' "$platform" > "$stage/setup.cfg"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 315532800)}
# the files' own times go into the wheel too
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
rm -f "$out/varnock-$version-py3-none-$platform.whl"
(cd "$stage" && /usr/bin/python3 -m build --no-isolation --wheel --outdir "$out" . >"$stage/build.log" 2>&1) ||
    { cat "$stage/build.log"; exit 1; }
wheel="$out/varnock-$version-py3-none-$platform.whl"
[ -f "$wheel" ] || { echo "wheel.sh: no $wheel" >&2; ls "$out" >&2; exit 1; }
echo "$wheel"
