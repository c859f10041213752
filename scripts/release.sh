#!/usr/bin/env bash
# Builds the release packages: dist/Varnock-<version>-win64.zip and
# dist/Varnock-<version>-win32.zip, each with that build's Varnock.dll, the
# README and the licence, and dist/SHA256SUMS. Two runs on one commit give
# the same DLLs (no time stamps in them) and the same zip files.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
version=$(sed -n 's/^project(Varnock VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# file times in the zips: the commit's, so that they too are reproducible
stamp=$(git log -1 --format=%ct 2>/dev/null || echo 0)

rm -rf dist
mkdir -p dist
for build in win64 win32; do
    case $build in
        win64) toolchain=cmake/mingw-x86_64.cmake ;;
        win32) toolchain=cmake/mingw-i686.cmake ;;
    esac
    work="build/release-$build"
    cmake -S . -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DVARNOCK_TESTS=OFF >/dev/null
    cmake --build "$work" --target Varnock
    package="Varnock-$version-$build"
    stage="build/release-stage/$package"
    rm -rf "$stage"
    mkdir -p "$stage"
    cp "$work/bin/Varnock.dll" README.md LICENSE "$stage/"
    touch -d "@$stamp" "$stage" "$stage"/*
    (cd "build/release-stage" && TZ=UTC zip -X -q "$root/dist/$package.zip" \
        "$package/Varnock.dll" "$package/README.md" "$package/LICENSE")
done
(cd dist && sha256sum ./*.zip > SHA256SUMS)
cat dist/SHA256SUMS
