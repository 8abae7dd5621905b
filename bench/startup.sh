#!/usr/bin/env bash
# Whole-process start-up timing: `zol-cli version` and `zol-cli help` against a
# statically linked hello-world built here, side by side in one hyperfine run.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin/zol-cli}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/hello.c" <<'C'
#include <stdio.h>
int main(void) { puts("hello"); return 0; }
C
cc -O2 -static -o "$work/hello" "$work/hello.c"
hyperfine -N --warmup 50 --runs 1000 --export-json "$work/startup.json" \
  "$work/hello" "$bin version" "$bin help"
python3 - "$work/startup.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base = r[0]["median"]
for x in r:
    print(f'{x["command"].split("/")[-1]:<24} median {x["median"]*1e3:7.3f} ms  ratio {x["median"]/base:5.2f}x')
PY
