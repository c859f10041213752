#!/usr/bin/env bash
# Builds the release packages in DIST (default: dist):
#   Varnock-<version>-win64.zip, Varnock-<version>-win32.zip
#       Varnock.dll, varnock-host.exe and varnock.exe of that build, stripped,
#       with the README, the change log and the licence;
#   Varnock-<version>-win64-symbols.zip, Varnock-<version>-win32-symbols.zip
#       their debug information (Varnock.dll.debug, ...), which the stripped
#       files name in a debug link;
#   Varnock-<version>-linux-x86_64.tar.gz, and its -symbols.tar.gz
#       the command-line tool varnock, the same way;
#   in each zip and tarball, examples/cube: the example mesh and its material
#       file, its tiles cut and moved into 0 to 1 (cut/), its unpacked mesh
#       and glb (unpacked/) and the pictures the README shows (pictures/);
#   varnock-<version>-py3-none-win_amd64.whl, ...-win32.whl, ...-manylinux_2_36_x86_64.whl
#       the Python package with the stripped C library of that build
#       (libvarnock-2.dll, libvarnock.so.2), each tagged for the systems it
#       loads on: the Linux one for glibc 2.36 and newer, what the library
#       needs (arc4random);
#   SHA256SUMS of them all.
# Two runs on one commit give the same files: no time stamps in the images,
# source paths relative to the project, file times in the zips the commit's.
#
#   bash scripts/release.sh [DIST]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
dist=$(mkdir -p "${1:-dist}" && cd "${1:-dist}" && pwd)
"$root/scripts/setup.sh"
version=$(sed -n 's/^project(Varnock VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stamp=$(git log -1 --format=%ct 2>/dev/null || echo 0)
# objcopy stamps the images it writes with this time
export SOURCE_DATE_EPOCH=0

rm -f "$dist"/Varnock-*.zip "$dist"/Varnock-*.tar.gz "$dist"/varnock-*.whl "$dist"/SHA256SUMS
# the Python package around one build's C library, stripped: LIBRARY OBJCOPY PLATFORM
wheel() {
    local stripped
    stripped="build/release-stage/wheel-$3/$(basename "$1")"
    mkdir -p "$(dirname "$stripped")"
    "$2" --strip-all "$1" "$stripped"
    SOURCE_DATE_EPOCH=$stamp bash scripts/wheel.sh "$stripped" "$3" "$dist" >/dev/null
}
# the tool for Linux: libstdc++ and libgcc inside, glibc of this build or newer
linux=build/release-linux
cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-g -ffile-prefix-map=$root/=" -DVARNOCK_TESTS=OFF >/dev/null
cmake --build "$linux" --target varnock varnock_c
wheel "$linux/bin/libvarnock.so.${version%%.*}" objcopy manylinux_2_36_x86_64
# the example cube and what the tool makes of it, for every package: the
# same bytes on every build, so the Linux tool makes them once
examples=build/release-stage/examples
rm -rf "$examples"
mkdir -p "$examples/cube/pictures"
cp examples/cube/output.obj examples/cube/output.mtl "$examples/cube/"
cp examples/cube/pictures/*.png "$examples/cube/pictures/"
"$linux/bin/varnock" split "$examples/cube/output.obj" --cut --unit --out "$examples/cube/cut" --quiet >/dev/null
"$linux/bin/varnock" unpack "$examples/cube/output.obj" --out "$examples/cube/unpacked" --quiet >/dev/null
"$linux/bin/varnock" unpack "$examples/cube/output.obj" --glb --out "$examples/cube/unpacked" --quiet >/dev/null
# a package's folder: the documents and the examples, every file and folder of the commit's time
documents() {  # STAGE
    cp README.md CHANGELOG.md LICENSE "$1/"
    cp -r "$examples" "$1/"
}
stamped() {  # FOLDER
    find "$1" -exec touch -d "@$stamp" {} +
}

for build in win64 win32; do
    case $build in
        win64) toolchain=cmake/mingw-x86_64.cmake triple=x86_64-w64-mingw32 platform=win_amd64 ;;
        win32) toolchain=cmake/mingw-i686.cmake triple=i686-w64-mingw32 platform=win32 ;;
    esac
    work="build/release-$build"
    # debug information for the symbols zip, with the project's own paths
    cmake -S . -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS="-g -ffile-prefix-map=$root/=" -DVARNOCK_TESTS=OFF >/dev/null
    cmake --build "$work" --target Varnock varnock-host varnock varnock_c
    wheel "$work/bin/libvarnock-${version%%.*}.dll" "$triple-objcopy" "$platform"
    package="Varnock-$version-$build"
    stage="build/release-stage/$package"
    symbols="build/release-stage/$package-symbols"
    rm -rf "$stage" "$symbols"
    mkdir -p "$stage" "$symbols"
    for image in Varnock.dll varnock-host.exe varnock.exe; do
        "$triple-objcopy" --only-keep-debug "$work/bin/$image" "$symbols/$image.debug"
        # the debug link names the file and holds its checksum
        (cd "$symbols" && "$triple-objcopy" --strip-all --add-gnu-debuglink="$image.debug" \
            "$root/$work/bin/$image" "$root/$stage/$image")
    done
    documents "$stage"
    for folder in "$stage" "$symbols"; do
        stamped "$folder"
        name=$(basename "$folder")
        (cd build/release-stage && find "$name" -type f | LC_ALL=C sort |
            TZ=UTC zip -X -q "$dist/$name.zip" -@)
    done
done
# the tool for Linux, from its build above
package="Varnock-$version-linux-x86_64"
stage="build/release-stage/$package"
symbols="build/release-stage/$package-symbols"
rm -rf "$stage" "$symbols"
mkdir -p "$stage" "$symbols"
objcopy --only-keep-debug "$linux/bin/varnock" "$symbols/varnock.debug"
(cd "$symbols" && objcopy --strip-all --add-gnu-debuglink=varnock.debug "$root/$linux/bin/varnock" "$root/$stage/varnock")
documents "$stage"
for folder in "$stage" "$symbols"; do
    stamped "$folder"
    name=$(basename "$folder")
    (cd build/release-stage && tar --sort=name --mtime="@$stamp" --owner=0 --group=0 --numeric-owner \
        --format=gnu -cf - "$name" | gzip -n -9 > "$dist/$name.tar.gz")
done

(cd "$dist" && sha256sum ./*.zip ./*.tar.gz ./*.whl > SHA256SUMS)
cat "$dist/SHA256SUMS"
