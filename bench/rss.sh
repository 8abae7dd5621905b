#!/usr/bin/env bash
# Peak resident memory of `zol-cli up` (download, build and write of the
# runtime configuration, start of the core) with a 10,000-proxy subscription,
# against the native stand-ins. Under an emulator the figure is the
# emulator's process: the program plus qemu's own translation buffers.
#
#   bench/rss.sh [ZOL_CLI [EMULATOR]]   (default: build/bin/zol-cli; stand-ins from build/)
#
# Uses the fixed controller and mixed ports: do not run beside the e2e tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/bin/zol-cli}")
emu=${2:-}
core=$(realpath build/standin/core/mihomo)
service=$(realpath build/bin/standin-service)
work=$(mktemp -d)
svc_pid=
cleanup() {
  ZOL_DATA_DIR="$work/data" $emu "$bin" down >/dev/null 2>&1 || true
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/scenario.json" <<'PY'
import json, sys
lines = ["proxies:"]
for i in range(10000):
    lines.append(f"  - {{name: '🇭🇰 香港 {i:05d}', type: ss, server: 192.0.2.{i % 250 + 1}, port: {10000 + i % 50000}, cipher: aes-128-gcm, password: pw}}")
lines.append("proxy-groups:")
lines.append("  - {name: Proxy, type: select, proxies: [Auto]}")
lines.append("  - {name: Auto, type: url-test, proxies: ['🇭🇰 香港 00000', '🇭🇰 香港 00001'], url: 'http://example.com/204', interval: 300}")
lines.append("rules:\n  - MATCH,Proxy")
json.dump({"accounts": [{"email": "bench@example.com", "password": "pw", "profile": "\n".join(lines) + "\n"}]},
          open(sys.argv[1], "w"))
PY
mkdir -p "$work/svc"
"$service" --scenario "$work/scenario.json" --dir "$work/svc" --ready-file "$work/ready.json" >/dev/null &
svc_pid=$!
for _ in $(seq 100); do [ -s "$work/ready.json" ] && break; sleep 0.05; done
base=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["base"])' "$work/ready.json")
mkdir -m 700 "$work/home"
export ZOL_DATA_DIR="$work/data" HOME="$work/home" ZOL_API_BASE="$base" SSL_CERT_FILE="$work/svc/ca.pem" ZOL_CORE="$core"
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
echo pw | $emu "$bin" login --email bench@example.com --password-stdin >/dev/null 2>&1

# Peak RSS of one process, read by wait4 in a small static C program (a
# forked python would lend the child its own resident size before the exec).
# The core that `up` leaves running is never waited for and does not count.
cat > "$work/peak.c" <<'C'
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", 1);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  struct rusage ru;
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) return 1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s %s failed\n", argv[1], argc > 2 ? argv[2] : "");
    return 1;
  }
  printf("%ld\n", ru.ru_maxrss);
  return 0;
}
C
cc -O2 -static -include fcntl.h -o "$work/peak" "$work/peak.c"
peak() { "$work/peak" "$@"; }
v=$(peak $emu "$bin" version)
u=$(peak $emu "$bin" up --no-proxy)
nodes=$($emu "$bin" node list | wc -l)
label=native
[ -z "$emu" ] || label="under $emu"
awk -v l="$label" -v v="$v" -v u="$u" -v n="$nodes" \
  'BEGIN { printf "peak RSS %s: version %.1f MiB, up with 10,000 proxies %.1f MiB (%d node lines listed after)\n", l, v / 1024, u / 1024, n }'
