#!/usr/bin/env bash
# `zol-cli doctor` beside `zol-cli version`, whole-process time in one
# hyperfine run, on a scratch data directory.
#
#   bench/doctor.sh [BINARY [CORE]]
#     BINARY  default build/bin/zol-cli
#     CORE    the core doctor runs with -v (default: the stand-in core of the
#             build tree, build/standin/core/mihomo)
#
# doctor's figure includes starting the core once for its version line.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin/zol-cli}
core=${2:-build/standin/core/mihomo}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZOL_DATA_DIR="$work/data" HOME="$work/home" ZOL_CORE="$core"
"$bin" doctor >/dev/null || true  # creates the data directory; a failed check is fine here
# -i: doctor exits 1 when a check fails on this machine, which does not change its time.
hyperfine -N -i --warmup 20 --runs 300 --export-json "$work/doctor.json" "$bin version" "$bin doctor"
python3 - "$work/doctor.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base = r[0]["median"]
for x in r:
    print(f'{x["command"].split("/")[-1]:<16} median {x["median"]*1e3:7.3f} ms  ratio {x["median"]/base:5.2f}x')
PY
