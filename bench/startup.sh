#!/usr/bin/env bash
# Whole-process start-up timing: `zol-cli version` and `zol-cli help` against a
# statically linked hello-world built here, side by side in one hyperfine run.
#
#   bench/startup.sh [BINARY [ARCH]]   (default: build/bin/zol-cli, native)
#
# With ARCH (aarch64, armv7, mipsel) the hello-world is built with that
# architecture's cross compiler and both run under its qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin/zol-cli}
cc=cc
emu=""
case "${2:-}" in
  "" | x86_64) ;;
  aarch64) cc=aarch64-linux-gnu-gcc emu="qemu-aarch64-static " ;;
  armv7) cc=arm-linux-gnueabihf-gcc emu="qemu-arm-static " ;;
  mipsel) cc=mipsel-linux-gnu-gcc emu="qemu-mipsel-static " ;;
  *) echo "bench/startup.sh: unknown architecture $2" >&2; exit 1 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/hello.c" <<'C'
#include <stdio.h>
int main(void) { puts("hello"); return 0; }
C
"$cc" -O2 -static -o "$work/hello" "$work/hello.c"
hyperfine -N --warmup 50 --runs 1000 --export-json "$work/startup.json" \
  "$emu$work/hello" "$emu$bin version" "$emu$bin help"
python3 - "$work/startup.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base = r[0]["median"]
for x in r:
    print(f'{x["command"].split("/")[-1]:<24} median {x["median"]*1e3:7.3f} ms  ratio {x["median"]/base:5.2f}x')
PY
