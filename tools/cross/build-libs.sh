#!/bin/sh
# Builds the four image libraries the plugin links (zlib, libpng, libdeflate,
# libjpeg-turbo with its SIMD) as static libraries for one Zig target, with
# Zig as the compiler, from the Debian sources that fetch-sources.sh
# unpacked; each with its own build files. Installs them into
# build/cross/TARGET/prefix, which toolchain.cmake searches.
# Usage: build-libs.sh TARGET   (a Zig target: aarch64-macos.11.0,
#   x86_64-macos.11.0, x86_64-linux-gnu.2.31, aarch64-linux-gnu.2.31;
#   JOBS: parallel jobs, default 4)
set -eu
target=$1
here=$(cd "$(dirname "$0")" && pwd)
cross=$(cd "$here/../.." && pwd)/build/cross
jobs=${JOBS:-4}
src=$cross/src
work=$cross/$target/build
prefix=$cross/$target/prefix
bin=$cross/$target/bin
case $target in
  aarch64-macos.* | x86_64-macos.* | aarch64-linux-gnu.* | x86_64-linux-gnu.*) ;;
  *) echo "build-libs.sh: no target $target" >&2; exit 2 ;;
esac
# The compiler, archiver and indexer for the target (see zig-tool).
mkdir -p "$bin"
for tool in cc c++ ar ranlib; do
  [ -L "$bin/$tool" ] || ln -sf "$here/zig-tool" "$bin/$tool"
done
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/lib/pkgconfig" "$prefix/include"

cmake_lib() { # NAME [CMAKE OPTIONS...]: configures, builds and installs one
  name=$1
  shift
  cmake -S "$src/$name" -B "$work/$name" -G Ninja --toolchain "$here/toolchain.cmake" \
    -DAPPLEMUSIC_CROSS_TARGET="$target" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON "$@" >"$work/$name.configure.log" 2>&1 ||
    { cat "$work/$name.configure.log"; exit 1; }
}

# zlib, with its configure script and Makefile (Debian's source leaves out
# win32/, which its CMake file names), in a copy: both write into the tree.
cp -R "$src/zlib" "$work/zlib"
(cd "$work/zlib" && CC="$bin/cc" AR="$bin/ar" RANLIB="$bin/ranlib" CFLAGS="-O2 -fPIC" ./configure --static --prefix="$prefix" &&
  make -j "$jobs" libz.a && make install) >"$work/zlib.build.log" 2>&1 ||
  { cat "$work/zlib.build.log"; exit 1; }

# libpng, with its NEON filters on arm64 (on by default there). The zlib
# just built must win over the older zlib.h among Zig's macOS headers:
# libpng 1.6.48 takes zlib's folder from the imported ZLIB::ZLIB, whose
# folders CMake would pass as -isystem, searched after Zig's own.
cmake_lib libpng -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
  -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" -DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON
cmake --build "$work/libpng" -j "$jobs" >"$work/libpng.build.log" 2>&1 &&
  cmake --install "$work/libpng" >>"$work/libpng.build.log" 2>&1 ||
  { cat "$work/libpng.build.log"; exit 1; }

# libdeflate: 1.14 (Debian 12) has only a Makefile, 1.23 (Debian 13) only
# CMake files. Zig 0.11's clang cannot compile 1.23's arm64 CRC-32 with the
# SHA-3 instruction (eor3); told the assembler lacks it, libdeflate keeps its
# other arm64 CRC-32 and Adler-32 code (PMULL, NEON).
if [ -f "$src/libdeflate/CMakeLists.txt" ]; then
  cmake_lib libdeflate -DLIBDEFLATE_BUILD_SHARED_LIB=OFF -DLIBDEFLATE_BUILD_STATIC_LIB=ON \
    -DLIBDEFLATE_BUILD_GZIP=OFF -DLIBDEFLATE_BUILD_TESTS=OFF -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_C_FLAGS=-DLIBDEFLATE_ASSEMBLER_DOES_NOT_SUPPORT_SHA3
  cmake --build "$work/libdeflate" -j "$jobs" >"$work/libdeflate.build.log" 2>&1 &&
    cmake --install "$work/libdeflate" >>"$work/libdeflate.build.log" 2>&1 ||
    { cat "$work/libdeflate.build.log"; exit 1; }
else
  # The static library, its header and its pkg-config file (the Makefile's
  # install would build the shared one too).
  cp -R "$src/libdeflate" "$work/libdeflate"
  make -C "$work/libdeflate" -j "$jobs" CC="$bin/cc" AR="$bin/ar" \
    CFLAGS="-O2 -fPIC" libdeflate.a >"$work/libdeflate.build.log" 2>&1 ||
    { cat "$work/libdeflate.build.log"; exit 1; }
  cp "$work/libdeflate/libdeflate.a" "$prefix/lib/"
  cp "$work/libdeflate/libdeflate.h" "$prefix/include/"
  deflate_version=$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[^"]*"\(.*\)"/\1/p' "$work/libdeflate/libdeflate.h")
  sed -e "s|@PREFIX@|$prefix|" -e "s|@LIBDIR@|$prefix/lib|" -e "s|@INCDIR@|$prefix/include|" \
    -e "s|@VERSION@|$deflate_version|" "$work/libdeflate/libdeflate.pc.in" >"$prefix/lib/pkgconfig/libdeflate.pc"
fi

# libjpeg-turbo with its SIMD extensions, required: NEON on arm64, nasm's
# macho64 or elf64 objects on x86_64.
cmake_lib libjpeg-turbo -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
  -DWITH_JAVA=OFF -DREQUIRE_SIMD=ON -DCMAKE_INSTALL_LIBDIR=lib
cmake --build "$work/libjpeg-turbo" --target jpeg-static turbojpeg-static -j "$jobs" \
  >"$work/libjpeg-turbo.build.log" 2>&1 ||
  { cat "$work/libjpeg-turbo.build.log"; exit 1; }
cp "$work/libjpeg-turbo/libjpeg.a" "$work/libjpeg-turbo/libturbojpeg.a" "$prefix/lib/"
if [ "${target%%.*}" = x86_64-macos ]; then
  # Zig 0.11's linker refuses the absolute symbols nasm writes for the SIMD
  # sources' constants; pin_absolute_symbols makes them harmless local ones
  # in the archives' nasm objects (built for this machine).
  c++ -std=c++20 -O2 -o "$work/pin_absolute_symbols" "$here/pin_absolute_symbols.cc"
  for lib in libjpeg libturbojpeg; do
    members="$work/$lib-nasm"
    mkdir -p "$members"
    (cd "$members" &&
      "$bin/ar" x "$prefix/lib/$lib.a" $("$bin/ar" t "$prefix/lib/$lib.a" | grep '\.asm\.o$') &&
      "$work/pin_absolute_symbols" ./*.asm.o >/dev/null &&
      "$bin/ar" r "$prefix/lib/$lib.a" ./*.asm.o &&
      "$bin/ranlib" "$prefix/lib/$lib.a")
  done
fi
cp "$src/libjpeg-turbo/turbojpeg.h" "$src/libjpeg-turbo/jpeglib.h" "$src/libjpeg-turbo/jmorecfg.h" \
  "$src/libjpeg-turbo/jerror.h" "$work/libjpeg-turbo/jconfig.h" "$prefix/include/"
cp "$work/libjpeg-turbo/pkgscripts/libjpeg.pc" "$work/libjpeg-turbo/pkgscripts/libturbojpeg.pc" \
  "$prefix/lib/pkgconfig/"
sed -n "s/^-- SIMD extensions: /libjpeg-turbo SIMD: /p" "$work/libjpeg-turbo.configure.log"
echo "built zlib, libpng, libdeflate, libjpeg-turbo for $target in $prefix"
