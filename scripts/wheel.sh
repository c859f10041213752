#!/usr/bin/env bash
# Builds the Python package's wheel around one build of the C library:
#
#   bash scripts/wheel.sh LIBRARY PLATFORM OUTDIR
#
# PLATFORM: manylinux_X_Y_x86_64 (the glibc X.Y that the library needs at
# least: refused where it needs a newer one), win_amd64 or win32. OUTDIR gets
# varnock-VERSION-py3-none-PLATFORM.whl, a platlib wheel: the package
# (python/) with the library beside it, named as the package loads it
# (libvarnock.so.2, libvarnock-2.dll). Debian's setuptools, wheel and build
# make it, without isolation: nothing is downloaded (Debian's own python3,
# whatever else is on the PATH). Two runs on one commit give the same bytes
# (SOURCE_DATE_EPOCH: the commit's time).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
library=$1
platform=$2
out=$(mkdir -p "$3" && cd "$3" && pwd)
version=$(sed -n 's/^project(Varnock VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
major=${version%%.*}
case $platform in
    manylinux_*_x86_64)
        name="libvarnock.so.$major"
        # the tag's glibc against the newest symbol version that the library needs
        tagged=$(sed 's/^manylinux_\([0-9]*\)_\([0-9]*\)_x86_64$/\1.\2/' <<<"$platform")
        needed=$(objdump -T "$library" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -u -V | tail -1)
        if [ "$(printf '%s\n%s\n' "$needed" "$tagged" | sort -V | tail -1)" != "$tagged" ]; then
            echo "wheel.sh: $library needs GLIBC_$needed, newer than the tag $platform says" >&2
            exit 1
        fi
        ;;
    win_amd64|win32) name="libvarnock-$major.dll" ;;
    *) echo "wheel.sh: no platform $platform (manylinux_X_Y_x86_64, win_amd64, win32)" >&2; exit 1 ;;
esac
# a stage of its own: the release and the tests build wheels at the same time
mkdir -p "$root/build"
stages=$(mktemp -d "$root/build/wheel-stage.XXXXXX")
trap 'rm -rf "$stages"' EXIT
stage="$stages/$platform"
mkdir -p "$stage"
cp -r "$root/python/." "$stage/"
rm -rf "$stage/build" "$stage"/*.egg-info "$stage/varnock/__pycache__"
cp "$library" "$stage/varnock/$name"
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
