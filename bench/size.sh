#!/usr/bin/env bash
# Stripped size of the static zol-cli per size step, for each architecture
# named (default: armv7): the -O2 release build with Debian's OpenSSL, then
# -Os, then section garbage collection, then link-time optimisation, then the
# trimmed OpenSSL of scripts/openssl-minimal (the steps of ZOL_SIZE), each on
# top of the one before, with what the step bought and the xz size. The last
# step is what scripts/release builds.
#
#   bench/size.sh [ARCH...]     build trees: build-size-ARCH-STEP
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(armv7)
jobs=${ZOL_JOBS:-2}
triple() {
  case "$1" in
    x86_64) echo x86_64-linux-gnu ;; aarch64) echo aarch64-linux-gnu ;;
    armv7) echo arm-linux-gnueabihf ;; mipsel) echo mipsel-linux-gnu ;;
  esac
}
launch=()
command -v ccache >/dev/null && launch=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR="$root"  # the last step shares its objects with scripts/release

printf '%-8s %-14s %10s %8s %10s %10s\n' arch step bytes MiB "step buys" "xz bytes"
for arch in "${arches[@]}"; do
  prev=""
  for step in "" "os" "os;gc" "os;gc;lto" "os;gc;lto;ssl"; do
    label=${step:-O2}
    b="build-size-$arch-${label//;/-}"
    cmake -S . -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain/$arch.cmake" "${launch[@]}" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DZOL_TESTS=OFF -DZOL_SIZE="$step" >/dev/null
    nice ninja -C "$b" -j"$jobs" zol-cli >/dev/null
    "$(triple "$arch")-strip" --strip-all -R .comment -R .note -o "$b/zol-cli.stripped" "$b/bin/zol-cli"
    size=$(stat -c %s "$b/zol-cli.stripped")
    xzs=$(xz -9e -c "$b/zol-cli.stripped" | wc -c)
    buys="-"
    [ -z "$prev" ] || buys=$((prev - size))
    printf '%-8s %-14s %10d %8.2f %10s %10d\n' "$arch" "+${label//;/+}" "$size" \
      "$(awk -v s="$size" 'BEGIN { print s / 1048576 }')" "$buys" "$xzs"
    prev=$size
  done
done
