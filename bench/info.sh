#!/usr/bin/env bash
# Whole-process timing of the inspection commands against a running stand-in
# core with a profile of NODES proxies (default 10,000): `status`,
# `status --json`, `node list`, `group list` and `__complete node ''` side by
# side with `version` in one hyperfine run, medians and ratios printed, then
# the instructions each executes (valgrind's callgrind: they do not move with
# the machine's load), then the same commands timed in rounds of one run
# each, whose ratios a change of load moves less. Then `node test` without a core over 1,000 endpoints
# on loopback (half listening, half refusing): wall time and processor time.
#
#   bench/info.sh [BUILD_DIR [BASELINE [NODES]]]
#       (default: build, none, 10000; needs hyperfine, python3, valgrind)
#
# With BASELINE (another zol-cli binary, e.g. one built from an earlier
# commit; "" for none), each command of BASELINE runs in the same hyperfine
# run beside the same command of BUILD_DIR, so that the two can be compared
# within one run's noise. Run it with NODES 10000 and 50000 to see how the
# figures grow with the profile (linear: about 5x). RUNS (default 100) sets
# the timed runs of each command.
#
# With CROSS set to a cross-built zol-cli and its emulator, e.g.
# CROSS="qemu-arm-static build-armv7/bin/zol-cli", the same commands of that
# binary run in the same hyperfine run under the emulator against the same
# core (wall time only: callgrind does not run under the emulator); its
# ratios are to its own `version`.
#
# Uses the fixed controller and mixed ports: do not run beside the e2e tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(realpath "$build/bin/zol-cli")
baseline=${2:+$(realpath "$2")}
nodes=${3:-10000}
runs=${RUNS:-100}
core=$(realpath "$build/standin/core/mihomo")
service=$(realpath "$build/bin/standin-service")
work=$(mktemp -d)
svc_pid=
holder_pid=
cleanup() {
  ZOL_DATA_DIR="$work/data" "$bin" down >/dev/null 2>&1 || true
  ZOL_DATA_DIR="$work/data-tcp" "$bin" down >/dev/null 2>&1 || true
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null || true
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Each binary is timed from a fresh copy: the same file as the linker wrote
# it starts up to half a millisecond slower here than a copy of it, which
# would tell two builds apart by how their files were written.
mkdir -p "$work/bin" "$work/baseline"
cp "$bin" "$work/bin/zol-cli"
bin="$work/bin/zol-cli"
if [ -n "$baseline" ]; then
  cp "$baseline" "$work/baseline/zol-cli"
  baseline="$work/baseline/zol-cli"
fi

# Loopback endpoints for the TCP test, held open by a helper: 500 listening,
# 500 bound but refusing. Its profile goes to a second account.
python3 - "$work/tcp.yaml" "$work/holder.ready" <<'PY' &
import socket, sys, time
listen = [socket.socket() for _ in range(500)]
refuse = [socket.socket() for _ in range(500)]
for s in listen + refuse:
    s.bind(("127.0.0.1", 0))
for s in listen:
    s.listen(64)
lines = ["proxies:"]
for i, s in enumerate(listen + refuse):
    lines.append(f"  - {{name: n{i:04d}, type: ss, server: 127.0.0.1, port: {s.getsockname()[1]}, cipher: aes-128-gcm, password: pw}}")
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
open(sys.argv[2], "w").write("ok")
time.sleep(3600)
PY
holder_pid=$!
for _ in $(seq 100); do [ -s "$work/holder.ready" ] && break; sleep 0.05; done

# A subscription of NODES proxies in one select group.
python3 - "$work/scenario.json" "$work/tcp.yaml" "$nodes" <<'PY'
import json, sys
n = int(sys.argv[3])
lines = ["proxies:"]
for i in range(n):
    lines.append(f"  - {{name: '🇭🇰 香港 {i:05d}', type: ss, server: 192.0.2.{i % 250 + 1}, port: {10000 + i % 50000}, cipher: aes-128-gcm, password: pw}}")
lines.append("proxy-groups:")
lines.append("  - {name: Proxy, type: select, proxies: [Auto]}")
lines.append("  - {name: Auto, type: url-test, proxies: ['🇭🇰 香港 00000', '🇭🇰 香港 00001'], url: 'http://example.com/204', interval: 300}")
lines.append("rules:\n  - MATCH,Proxy")
profile = "\n".join(lines) + "\n"
tcp = open(sys.argv[2]).read()
json.dump({"accounts": [{"email": "bench@example.com", "password": "pw", "profile": profile},
                        {"email": "tcp@example.com", "password": "pw", "profile": tcp}]}, open(sys.argv[1], "w"))
PY

mkdir -p "$work/svc"
"$service" --scenario "$work/scenario.json" --dir "$work/svc" --ready-file "$work/ready.json" >/dev/null &
svc_pid=$!
for _ in $(seq 100); do [ -s "$work/ready.json" ] && break; sleep 0.05; done
base=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["base"])' "$work/ready.json")
mkdir -m 700 "$work/home"
export ZOL_DATA_DIR="$work/data" HOME="$work/home" ZOL_API_BASE="$base" SSL_CERT_FILE="$work/svc/ca.pem" ZOL_CORE="$core"
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
echo pw | "$bin" login --email bench@example.com --password-stdin >/dev/null 2>&1
"$bin" up --no-proxy >/dev/null 2>&1
echo "core running: $("$bin" status | head -1)   nodes listed: $("$bin" node list | wc -l)"

names=("version" "status" "status --json" "node list" "group list" "__complete node ''")
cmds=()
for n in "${names[@]}"; do cmds+=("$bin $n"); done
[ -n "$baseline" ] && for n in "${names[@]}"; do cmds+=("$baseline $n"); done
cross=${CROSS:-}
if [ -n "$cross" ]; then
  read -r cross_emu cross_bin <<<"$cross"
  mkdir -p "$work/cross"
  cp "$cross_bin" "$work/cross/zol-cli"
  cross="$cross_emu $work/cross/zol-cli"
  for n in "${names[@]}"; do cmds+=("$cross $n"); done
fi
hyperfine -N --warmup $((runs / 10 + 1)) --runs "$runs" --export-json "$work/info.json" "${cmds[@]}" >/dev/null
# Instructions executed, one run each under callgrind.
: > "$work/instr.txt"
if command -v valgrind >/dev/null; then
  for c in "${cmds[@]}"; do
    [ -n "$cross" ] && [[ $c == "$cross "* ]] && continue
    read -r -a argv <<<"$c"
    [ "${argv[-1]}" = "''" ] && argv[-1]=""
    # Once unmeasured first: a binary of another version may have left the
    # name index in a layout this one makes again.
    "${argv[@]}" >/dev/null 2>&1 || true
    n=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "${argv[@]}" 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
    echo "$c	$n" >> "$work/instr.txt"
  done
fi
python3 - "$work/info.json" "$bin" "$work/instr.txt" "$nodes" "$cross" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
instr = dict(l.rstrip("\n").split("\t") for l in open(sys.argv[3]) if "\t" in l)
cross = sys.argv[5]
print(f"{sys.argv[4]} nodes")
ibase = int(instr.get(r[0]["command"]) or 0)
for x in r:
    c = x["command"]
    if cross and c.startswith(cross + " "):
        who, args = cross.split(" ")[0] + " ", c[len(cross) + 1:]
    else:
        who, args = ("" if c.startswith(sys.argv[2] + " ") else "baseline "), " ".join(c.split(" ")[1:])
    # Each binary's ratios are to its own `version`.
    base = next(y["median"] for y in r if y["command"] == c[: len(c) - len(args)] + "version")
    name = who + args
    i = int(instr.get(c) or 0)
    it = f"  instructions {i/1e6:9.2f} M ({i/ibase:6.1f}x)" if i and ibase else ""
    print(f'{name:<32} median {x["median"]*1e3:8.2f} ms  ratio {x["median"]/base:5.2f}x  (user {x["user"]*1e3:6.2f} ms, sys {x["system"]*1e3:6.2f} ms){it}')
PY
# The same commands again in rounds, one run of each per round, so that a
# change of the machine's load falls on all of them alike (hyperfine runs
# each command's runs back to back): medians and ratios of these rounds.
python3 - "$bin" "$runs" "$cross" "${cmds[@]}" <<'PY'
import os, shlex, statistics, sys, time
bin_, runs, cross, cmds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
null = os.open(os.devnull, os.O_WRONLY)
acts = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
argvs = [shlex.split(c) for c in cmds]
took = [[] for _ in cmds]
for r in range(runs + runs // 10 + 1):
    for i, a in enumerate(argvs):
        t = time.perf_counter()
        os.waitpid(os.posix_spawnp(a[0], a, os.environ, file_actions=acts), 0)
        if r > runs // 10: took[i].append(time.perf_counter() - t)
med = {c: statistics.median(t) for c, t in zip(cmds, took)}
print(f"in {runs} rounds, each command once per round:")
for c in cmds:
    if cross and c.startswith(cross + " "):
        who, args = cross.split(" ")[0] + " ", c[len(cross) + 1:]
    else:
        who, args = ("" if c.startswith(bin_ + " ") else "baseline "), " ".join(c.split(" ")[1:])
    base = med[c[: len(c) - len(args)] + "version"]
    print(f"{who + args:<32} median {med[c]*1e3:8.2f} ms  ratio {med[c]/base:5.2f}x")
PY
"$bin" down >/dev/null 2>&1

# Completion without a core, from the name index, and when the index is gone
# (it is stored with each download, so only a removed or damaged index
# leaves the profile to be decoded): then the index is removed before each
# run, which makes it again. Each binary first makes the index its own way
# (group list without a core reads the profile and stores it). Each ratio is
# to the same binary's `version` in the same hyperfine run.
: > "$work/index.txt"
for b in "$bin" ${baseline:+"$baseline"}; do
  "$b" group list >/dev/null
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/index.json" "$b version" "$b __complete node ''" >/dev/null
  hyperfine -N --warmup 1 --runs 10 --prepare "rm -f $ZOL_DATA_DIR/completion_names" \
    --export-json "$work/noindex.json" "$b version" "$b __complete node ''" >/dev/null
  python3 - "$work/index.json" "$work/noindex.json" >> "$work/index.txt" <<'PY'
import json, sys
for f in sys.argv[1:]:
    v, x = json.load(open(f))["results"]
    print(x["command"] + "\t" + str(x["median"]) + "\t" + str(v["median"]))
PY
done
python3 - "$bin" "$work/index.txt" <<'PY'
import sys
seen = set()
for l in open(sys.argv[2]):
    c, m, v = l.rstrip("\n").split("\t")
    what = "without the index" if c in seen else "with the index"
    seen.add(c)
    who = "" if c.startswith(sys.argv[1] + " ") else "baseline "
    print(f'{who + "__complete, no core, " + what:<48} median {float(m)*1e3:8.2f} ms  ratio {float(m)/float(v):5.2f}x')
PY
if command -v valgrind >/dev/null; then
  "$bin" group list >/dev/null
  for what in with without; do
    [ $what = without ] && rm -f "$ZOL_DATA_DIR/completion_names"
    n=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin" __complete node "" 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
    echo "__complete, no core, $what the index: instructions $((n / 1000000)) M"
  done
fi

# node test by TCP (no core) over the 1,000 loopback endpoints.
export ZOL_DATA_DIR="$work/data-tcp"
echo pw | "$bin" login --email tcp@example.com --password-stdin >/dev/null 2>&1
"$bin" refresh
"$bin" node test | tail -1
cmds=("$bin node test")
[ -n "$baseline" ] && cmds+=("$baseline node test")
hyperfine -N --warmup 2 --runs 20 --export-json "$work/tcp-run.json" "${cmds[@]}" >/dev/null
python3 - "$work/tcp-run.json" "$bin" <<'PY'
import json, sys
for x in json.load(open(sys.argv[1]))["results"]:
    who = "" if x["command"].startswith(sys.argv[2] + " ") else "baseline "
    print(f'{who}node test (tcp, 1,000 endpoints) median {x["median"]*1e3:8.2f} ms  (user {x["user"]*1e3:6.2f} ms, sys {x["system"]*1e3:6.2f} ms)')
PY
