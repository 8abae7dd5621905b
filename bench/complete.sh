#!/usr/bin/env bash
# Completion answer time: `zol-cli __complete node ""` (every node name of the
# main group, from the cached profile, no core running) on a 10,000-node
# profile, beside `zol-cli version`, in one hyperfine run; the ratio is the
# figure (goal: at most 3x).
#
#   bench/complete.sh [BUILD_DIR [NODES]]   (default: build-bench, 10000)
#
# Configures BUILD_DIR with -DZOL_BENCH=ON when it is not, for the seeding
# tool; the data directory is a scratch one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
nodes=${2:-10000}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOL_BENCH=ON >/dev/null
fi
ninja -C "$build" zol-cli seed_profile >/dev/null
bin="$build/bin/zol-cli"
seed=$(find "$build" -name seed_profile -type f -perm -u+x | head -n1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZOL_DATA_DIR="$work/data" HOME="$work/home"
"$seed" "$ZOL_DATA_DIR" "$nodes"
got=$("$bin" __complete node "" | wc -l)
echo "candidates for \`node \"\"\`: $got (profile of $nodes nodes)"
[ "$got" -ge "$nodes" ] || { echo "bench/complete.sh: too few candidates" >&2; exit 1; }
hyperfine -N --warmup 20 --runs 200 --export-json "$work/complete.json" \
  "$bin version" "$bin __complete node ''" "$bin __complete node te"
python3 - "$work/complete.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base = r[0]["median"]
for x in r:
    name = x["command"].split("/")[-1]
    print(f'{name:<32} median {x["median"]*1e3:7.3f} ms  ratio {x["median"]/base:5.2f}x')
PY
