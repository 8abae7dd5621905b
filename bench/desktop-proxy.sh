#!/usr/bin/env bash
# Whole-process time (medians over rounds) of `zol-cli up` with no desktop proxy, with GNOME's
# (gsettings, keyfile backend), with Plasma's (kwriteconfig5/kreadconfig5,
# a private session bus for the reload signal) and with both, against the
# native stand-ins; beside it, the time of one run of each desktop tool, so
# that what `up` adds can be held against the tool runs it makes.
#
#   bench/desktop-proxy.sh [ZOL_CLI [RUNS]]   (default: build/bin/zol-cli, 40 runs)
#
# Uses the binary's controller and mixed ports (build/e2e-bin/zol-cli has the
# test ports): do not run beside the e2e tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/bin/zol-cli}")
runs=${2:-40}
core=$(realpath build/standin/core/mihomo)
service=$(realpath build/bin/standin-service)
for t in hyperfine gsettings kwriteconfig5 kreadconfig5 dbus-daemon dbus-send; do
  command -v "$t" >/dev/null || { echo "$t not installed (scripts/setup --tests installs it)" >&2; exit 77; }
done
work=$(mktemp -d)
svc_pid= bus_pid=
cleanup() {
  "$bin" down >/dev/null 2>&1 || true
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/scenario.json" <<'PY'
import json, sys
profile = ("proxies:\n  - {name: 'HK 01', type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: pw}\n"
           "proxy-groups:\n  - {name: Proxy, type: select, proxies: ['HK 01']}\nrules:\n  - MATCH,Proxy\n")
json.dump({"accounts": [{"email": "bench@example.com", "password": "pw", "profile": profile}]}, open(sys.argv[1], "w"))
PY
mkdir -p "$work/svc" "$work/config" "$work/none" "$work/gnome" "$work/plasma" "$work/both"
"$service" --scenario "$work/scenario.json" --dir "$work/svc" --ready-file "$work/ready.json" >/dev/null &
svc_pid=$!
for _ in $(seq 100); do [ -s "$work/ready.json" ] && break; sleep 0.05; done
base=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["base"])' "$work/ready.json")
dbus-daemon --nofork --config-file=/usr/share/dbus-1/session.conf --address="unix:path=$work/bus" \
  --print-address=1 >"$work/bus.out" 2>/dev/null &
bus_pid=$!
for _ in $(seq 100); do grep -q guid= "$work/bus.out" && break; sleep 0.05; done

# One PATH per desktop: links to exactly the tools that desktop has.
link() { for t in "${@:2}"; do ln -s "$(command -v "$t")" "$work/$1/$t"; done; }
link gnome gsettings
link plasma kwriteconfig5 kreadconfig5 dbus-send
link both gsettings kwriteconfig5 kreadconfig5 dbus-send

mkdir -m 700 "$work/home"
export ZOL_DATA_DIR="$work/data" HOME="$work/home" ZOL_API_BASE="$base" SSL_CERT_FILE="$work/svc/ca.pem" \
  ZOL_CORE="$core" XDG_CONFIG_HOME="$work/config" GSETTINGS_BACKEND=keyfile \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus" XDG_CURRENT_DESKTOP=KDE KDE_SESSION_VERSION=5
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
echo pw | "$bin" login --email bench@example.com --password-stdin >/dev/null 2>&1
# A user's own Plasma settings, given back by each `down` between the runs.
kwriteconfig5 --file "$work/config/kioslaverc" --group "Proxy Settings" --key ProxyType 2
kwriteconfig5 --file "$work/config/kioslaverc" --group "Proxy Settings" --key httpProxy "http://corp 3128"

k="--file $work/config/kioslaverc --group 'Proxy Settings'"
# The tool runs of each path alone, in the order `up` makes them: GNOME's 10
# reads and 9 writes one after another; Plasma's 6 reads at once, a second
# batch for the 4 keys not in the file, 6 writes and the signal.
cat > "$work/gnome.sh" <<SH
for key in http.host http.port https.host https.port socks.host socks.port; do
  gsettings get org.gnome.system.proxy.\${key%.*} \${key#*.} >/dev/null
done
for key in use-same-proxy ignore-hosts autoconfig-url mode; do gsettings get org.gnome.system.proxy \$key >/dev/null; done
for p in http https socks; do
  gsettings set org.gnome.system.proxy.\$p host "'127.0.0.1'"; gsettings set org.gnome.system.proxy.\$p port 1
done
gsettings set org.gnome.system.proxy use-same-proxy true
gsettings set org.gnome.system.proxy ignore-hosts "['localhost']"
gsettings set org.gnome.system.proxy mode "'none'"
SH
cat > "$work/plasma.sh" <<SH
f=$work/config/kioslaverc
for key in httpProxy httpsProxy socksProxy NoProxyFor ReversedException ProxyType; do
  kreadconfig5 --file \$f --group 'Proxy Settings' --key \$key --default x >/dev/null &
done
wait
for key in httpsProxy socksProxy NoProxyFor ReversedException; do
  kreadconfig5 --file \$f --group 'Proxy Settings' --key \$key --default y >/dev/null &
done
wait
for key in httpsProxy socksProxy NoProxyFor ReversedException; do
  kwriteconfig5 --file \$f --group 'Proxy Settings' --key \$key --delete ''
done
kwriteconfig5 --file \$f --group 'Proxy Settings' --key httpProxy 'http://corp 3128'
kwriteconfig5 --file \$f --group 'Proxy Settings' --key ProxyType 2
dbus-send --session --type=signal /KIO/Scheduler org.kde.KIO.Scheduler.reparseSlaveConfiguration string:
SH
# The four starts in rounds, one of each per round (a machine whose load
# drifts then weighs on all four alike), each after an untimed `down`.
python3 - "$bin" "$work" "$runs" > "$work/up.json" <<'PY'
import json, os, statistics, subprocess, sys, time
bin, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = ["none", "gnome", "plasma", "both"]
times = {n: [] for n in names}
def run(path, *args):
    env = dict(os.environ, PATH=f"{work}/{path}")
    t0 = time.perf_counter()
    subprocess.run([bin, *args], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0
for i in range(runs + 2):
    for n in names:
        run("both", "down")
        t = run(n, "up")
        if i >= 2:  # two warm-up rounds
            times[n].append(t)
json.dump({"results": [{"command": n, "median": statistics.median(times[n])} for n in names]}, sys.stdout)
PY
"$bin" down >/dev/null 2>&1
hyperfine -N --warmup 5 --runs "$((runs * 5))" --export-json "$work/tools.json" \
  -n "gsettings get" "gsettings get org.gnome.system.proxy.http host" \
  -n "gsettings set" "gsettings set org.gnome.system.proxy.http port 3128" \
  -n "kreadconfig5" "kreadconfig5 $k --key httpProxy" \
  -n "kwriteconfig5" "kwriteconfig5 $k --key httpProxy 'http://corp 3128'" \
  -n "dbus-send" "dbus-send --session --type=signal /KIO/Scheduler org.kde.KIO.Scheduler.reparseSlaveConfiguration string:" \
  -n "GNOME's runs" "sh $work/gnome.sh" -n "Plasma's runs" "sh $work/plasma.sh" \
  >/dev/null
python3 - "$work/up.json" "$work/tools.json" <<'PY'
import json, sys
up = {r["command"]: r["median"] * 1e3 for r in json.load(open(sys.argv[1]))["results"]}
tool = {r["command"]: r["median"] * 1e3 for r in json.load(open(sys.argv[2]))["results"]}
for n, v in up.items():
    print(f"up {n:<7} median {v:7.1f} ms   +{v - up['none']:6.1f} ms over none")
for n, v in tool.items():
    print(f"one {n:<14} median {v:6.1f} ms")
gnome, plasma = tool["GNOME's runs"], tool["Plasma's runs"]
print(f"GNOME:  its tool runs {gnome:6.1f} ms, up adds {up['gnome'] - up['none']:6.1f} ms")
print(f"Plasma: its tool runs {plasma:6.1f} ms, up adds {up['plasma'] - up['none']:6.1f} ms")
print(f"both:   the tool runs {gnome + plasma:6.1f} ms, up adds {up['both'] - up['none']:6.1f} ms")
print(f"Plasma beside GNOME: up adds {up['both'] - up['gnome']:6.1f} ms to GNOME's up")
PY
