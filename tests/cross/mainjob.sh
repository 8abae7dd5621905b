#!/usr/bin/env bash
# The main job with a cross-built zol-cli under its emulator, against the
# native stand-ins: sign-in with the e-mailed code, refresh, the node list
# from the cache, a TCP node test, up with the stand-in core, status, a node
# test through the core, down and logout.
#
#   tests/cross/mainjob.sh ZOL_CLI EMULATOR NATIVE_BUILD_DIR
#
# With ZOL_MAINJOB_NO_CORE=1 the run stops before `up` (it then needs no
# fixed port). NATIVE_BUILD_DIR holds the native stand-ins (bin/standin-service,
# standin/core/mihomo). Everything runs in a fresh temporary directory on
# ports the system hands out; all that is started here is stopped again.
set -euo pipefail
bin=$(realpath "$1")
emu=$2
native=$(realpath "$3")
for f in "$native/bin/standin-service" "$native/standin/core/mihomo"; do
  [ -x "$f" ] || { echo "mainjob: $f is missing (build the native stand-ins first)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zol-cross-XXXXXX)
pids=()
cleanup() {
  if [ -d "$work/data" ]; then ZOL_DATA_DIR="$work/data" $emu "$bin" down >/dev/null 2>&1 || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One endpoint that accepts TCP connections, and one port nobody listens on.
python3 - "$work/ports" <<'PY' &
import socket, sys, time
open_ = socket.socket(); open_.bind(("127.0.0.1", 0)); open_.listen(16)
closed = socket.socket(); closed.bind(("127.0.0.1", 0)); port_closed = closed.getsockname()[1]; closed.close()
with open(sys.argv[1] + ".tmp", "w") as f: f.write(f"{open_.getsockname()[1]} {port_closed}\n")
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
open_.settimeout(0.2)
while True:
    try:
        c, _ = open_.accept(); c.close()
    except OSError:
        pass
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.05; done
read -r port_open port_closed < "$work/ports"

cat > "$work/scenario.json" <<JSON
{
  "accounts": [{
    "email": "cross@example.com", "password": "cross-password", "new_device_email": true,
    "u": 1073741824, "d": 2147483648, "transfer_enable": 107374182400,
    "profile": "proxies:\n  - {name: \"HK 01\", type: ss, server: 127.0.0.1, port: $port_open, cipher: aes-128-gcm, password: x}\n  - {name: \"JP 02\", type: ss, server: 127.0.0.1, port: $port_closed, cipher: aes-128-gcm, password: x}\n  - {name: \"SG 03\", type: trojan, server: 127.0.0.1, port: $port_closed, password: x}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [Auto, \"HK 01\", \"JP 02\", \"SG 03\"]}\n  - {name: Auto, type: url-test, url: \"http://www.gstatic.com/generate_204\", interval: 300, proxies: [\"HK 01\", \"JP 02\"]}\nrules:\n  - MATCH,Proxy\n"
  }]
}
JSON
mkdir -p "$work/svc" "$work/home"
"$native/bin/standin-service" --scenario "$work/scenario.json" --dir "$work/svc" --ready-file "$work/ready" \
  > "$work/mails.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
[ -s "$work/ready" ] || { echo "mainjob: the stand-in service did not start" >&2; cat "$work/mails.log" >&2; exit 1; }
base=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["base"])' "$work/ready")

export ZOL_DATA_DIR="$work/data" HOME="$work/home" ZOL_API_BASE="$base" SSL_CERT_FILE="$work/svc/ca.pem"
export ZOL_CORE="$native/standin/core/mihomo" ZOL_UPDATE_URL="$base/version.json"
unset SSL_CERT_DIR http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY XDG_CONFIG_HOME

# step NAME EXPECTED_CODE PATTERN ARGS...: runs zol-cli, checks its exit code
# and that its output (stdout and stderr) matches PATTERN (grep -E); the
# first failure ends the run.
step() {
  local name=$1 want=$2 pattern=$3
  shift 3
  local rc=0
  $emu "$bin" "$@" < "${stdin:-/dev/null}" > "$work/out" 2>&1 || rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -Eq -- "$pattern" "$work/out"; then
    echo "FAIL $name: exit $rc (want $want), output:" >&2
    sed 's/^/  | /' "$work/out" >&2
    exit 1
  fi
  echo "ok   $name"
}

echo cross-password > "$work/pw"
stdin="$work/pw" step "login asks for the e-mailed code" 3 "code" login --email cross@example.com --password-stdin
stdin=""
code=$(grep -o '[0-9]\{6\}' "$work/mails.log" | tail -n 1)
step "login with the code" 0 "cross@example.com" login --code "$code"
step "refresh" 0 "." refresh
step "node list from the cache" 0 "SG 03" node list
step "node test by TCP" 0 "Proxy: 1/3 reachable \(tcp test\)" node test
if [ -n "${ZOL_MAINJOB_NO_CORE:-}" ]; then
  # Release smoke tests stop here: up needs the brand's fixed ports.
  step "logout" 0 "." logout
  exit 0
fi
step "up with the stand-in core" 0 "." up --no-proxy
step "status" 0 "Proxy" status
step "node test through the core" 0 "reachable \(url test\)" node test
step "down" 0 "." down
step "logout" 0 "." logout
echo "the main job passed under $emu"
