#!/usr/bin/env bash
# Whole-process timing of the inspection commands against a running stand-in
# core with a 10,000-proxy profile: `status` and `node list` side by side with
# `version` in one hyperfine run, medians and ratios printed. Then `node test`
# without a core over 1,000 endpoints on loopback (half listening, half
# refusing): wall time and processor time.
#
#   bench/info.sh [BUILD_DIR [BASELINE]]   (default: build; needs hyperfine, python3)
#
# With BASELINE (another zol-cli binary, e.g. one built from an earlier
# commit), each command of BASELINE runs in the same hyperfine run beside the
# same command of BUILD_DIR, so that the two can be compared within one
# run's noise.
#
# Uses the fixed controller and mixed ports: do not run beside the e2e tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(realpath "$build/bin/zol-cli")
baseline=${2:+$(realpath "$2")}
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

# A subscription of 10,000 proxies in one select group.
python3 - "$work/scenario.json" "$work/tcp.yaml" <<'PY'
import json, sys
n = 10000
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

cmds=("$bin version" "$bin status" "$bin node list")
[ -n "$baseline" ] && cmds+=("$baseline version" "$baseline status" "$baseline node list")
hyperfine -N --warmup 10 --runs 100 --export-json "$work/info.json" "${cmds[@]}" >/dev/null
python3 - "$work/info.json" "$bin" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base = r[0]["median"]
for x in r:
    who = "" if x["command"].startswith(sys.argv[2] + " ") else "baseline "
    name = who + " ".join(x["command"].split(" ")[1:])
    print(f'{name:<22} median {x["median"]*1e3:8.2f} ms  ratio {x["median"]/base:5.2f}x  (user {x["user"]*1e3:6.2f} ms, sys {x["system"]*1e3:6.2f} ms)')
PY
"$bin" down >/dev/null 2>&1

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
