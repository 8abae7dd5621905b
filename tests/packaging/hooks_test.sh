#!/usr/bin/env bash
# The packages' firewall hooks, run by sh in a temporary tree with recording
# stand-ins for zol-cli, cru, uci, logger and the procd helpers:
#   - Asuswrt-Merlin: `enable` adds one marked line to nat-start and to
#     firewall-start (and the boot lines to services-start), twice = once,
#     keeping what the user wrote; the lines run `gateway apply` with the
#     data directory and nothing else; `disable` takes exactly our lines out;
#   - OpenWrt: the uci-defaults script adds the firewall include once; the
#     include runs `gateway apply` and always succeeds; the service's
#     interface triggers run the include, never a restart or reload.
#   tests/packaging/hooks_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Stand-ins on PATH: each appends "NAME ARGS" (and what it was fed) to $calls.
calls="$work/calls"
mkdir -p "$work/bin"
for tool in cru logger; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n[ "%s" = logger ] && cat >> "%s"\nexit 0\n' \
    "$tool" "$calls" "$tool" "$calls" > "$work/bin/$tool"
done
chmod 755 "$work/bin"/*
export PATH="$work/bin:$PATH"

# ---- Asuswrt-Merlin ----
addon="$work/jffs/addons/zol-cli"
scripts="$work/jffs/scripts"
mkdir -p "$addon" "$scripts"
install -m 0755 "$src/packaging/merlin/zol-cli.sh" "$addon/zol-cli.sh"
cat > "$addon/zol-cli" <<STUB
#!/bin/sh
echo "zol-cli ZOL_DATA_DIR=\$ZOL_DATA_DIR \$*" >> "$calls"
echo "gateway: applied"
STUB
chmod 755 "$addon/zol-cli"
# The user's own nat-start, whose last line has no newline.
printf '#!/bin/sh\niptables -t nat -A PREROUTING -p tcp --dport 2222 -j DNAT --to 192.168.1.5:22' > "$scripts/nat-start"
cp "$scripts/nat-start" "$work/nat-start.user"
export JFFS_SCRIPTS="$scripts"

for _ in 1 2; do "$addon/zol-cli.sh" enable > /dev/null; done
line="if [ -x $addon/zol-cli.sh ]; then $addon/zol-cli.sh gateway apply 2>&1 | logger -t zol-cli; fi # zol-cli"
for f in nat-start firewall-start; do
  [ -x "$scripts/$f" ] || fail "$f is not executable"
  [ "$(head -n 1 "$scripts/$f")" = "#!/bin/sh" ] || fail "$f does not start with #!/bin/sh"
  [ "$(grep -c '# zol-cli$' "$scripts/$f")" -eq 1 ] || { cat "$scripts/$f"; fail "$f: not one marked line"; }
  grep -qxF "$line" "$scripts/$f" || { cat "$scripts/$f"; fail "$f lacks the gateway line"; }
done
grep -qx 'iptables -t nat -A PREROUTING -p tcp --dport 2222 -j DNAT --to 192.168.1.5:22' "$scripts/nat-start" ||
  { cat "$scripts/nat-start"; fail "the user's last line of nat-start was changed"; }
[ "$(grep -c 'zol-cli.sh start # zol-cli$' "$scripts/services-start")" -eq 1 ] || fail "services-start: not one start line"

# What the firmware does: run the scripts (firewall-start gets the WAN interface).
: > "$calls"
sh "$scripts/firewall-start" eth0 || fail "firewall-start failed"
sh "$scripts/nat-start" || fail "nat-start failed"
want="zol-cli ZOL_DATA_DIR=$addon/data gateway apply"
[ "$(grep -c '^zol-cli ' "$calls")" -eq 2 ] && [ "$(grep '^zol-cli ' "$calls" | sort -u)" = "$want" ] ||
  { cat "$calls"; fail "the hooks did not run exactly: $want"; }
grep -qx 'logger -t zol-cli' "$calls" && grep -qx 'gateway: applied' "$calls" || { cat "$calls"; fail "no log line"; }

# Moved elsewhere: enable replaces the old folder's line instead of adding one.
moved="$work/jffs/addons/zol-cli-new"
cp -a "$addon" "$moved"
"$moved/zol-cli.sh" enable > /dev/null
for f in nat-start firewall-start; do
  [ "$(grep -c ' gateway apply .*# zol-cli$' "$scripts/$f")" -eq 1 ] && grep -qF "$moved/zol-cli.sh gateway apply" "$scripts/$f" ||
    { cat "$scripts/$f"; fail "$f after a move: not one line naming the new folder"; }
done
rm -rf "$moved"
# The folder gone, the lines do nothing and fail nothing.
: > "$calls"
sh "$scripts/nat-start" || fail "nat-start fails once the folder is gone"
! grep -q '^zol-cli ' "$calls" || fail "a hook ran without the folder"

"$addon/zol-cli.sh" disable > /dev/null
grep -q 'zol-cli' "$scripts/nat-start" "$scripts/firewall-start" "$scripts/services-start" &&
  { grep 'zol-cli' "$scripts"/*; fail "disable left lines of ours"; }
# What the user wrote is all there (a newline added after their last line).
[ "$(cat "$scripts/nat-start")" = "$(cat "$work/nat-start.user")" ] || fail "disable changed the user's nat-start"
[ "$(cat "$scripts/firewall-start")" = "#!/bin/sh" ] || fail "firewall-start holds more than its first line"

# ---- OpenWrt ----
# uci with a one-file store: get answers from it, batch adds to it.
store="$work/uci.store"
: > "$store"
cat > "$work/bin/uci" <<STUB
#!/bin/sh
echo "uci \$*" >> "$calls"
[ "\$1" = -q ] && shift
case "\$1" in
get) grep -q "^\$2=" "$store" && { sed -n "s/^\$2=//p" "$store"; exit 0; }; exit 1 ;;
batch) while read -r cmd rest; do
         echo "uci< \$cmd \$rest" >> "$calls"
         [ "\$cmd" = set ] && echo "\$rest" >> "$store"
       done; exit 0 ;;
delete) grep -v "^\$2[.=]" "$store" > "$store.new"; mv "$store.new" "$store" ;;
esac
exit 0
STUB
chmod 755 "$work/bin/uci"
: > "$calls"
for _ in 1 2; do sh "$src/packaging/openwrt/zol-cli.uci-defaults" || fail "uci-defaults failed"; done
[ "$(grep -c '^uci -q batch' "$calls")" -eq 1 ] || { cat "$calls"; fail "the include was not added exactly once"; }
for kv in "firewall.zol_cli=include" "firewall.zol_cli.type='script'" "firewall.zol_cli.fw4_compatible='1'" \
          "firewall.zol_cli.path='/usr/share/zol-cli/firewall.include'"; do
  grep -qxF "$kv" "$store" || { cat "$store"; fail "the include lacks $kv"; }
done
grep -qx 'uci< commit firewall' "$calls" || fail "the firewall configuration was not committed"

# The include, pointed at a stand-in binary.
owrt="$work/owrt"
mkdir -p "$owrt"
cat > "$owrt/zol-cli" <<STUB
#!/bin/sh
echo "zol-cli \$*" >> "$calls"
echo "gateway: nothing to do"
exit \${ZOL_STUB_RC:-0}
STUB
chmod 755 "$owrt/zol-cli"
sed "s#/usr/bin/zol-cli#$owrt/zol-cli#g" "$src/packaging/openwrt/firewall.include" > "$owrt/firewall.include"
grep -q "$owrt/zol-cli --data-dir /etc/zol gateway apply" "$owrt/firewall.include" || fail "the include was not pointed at the stand-in"
: > "$calls"
sh "$owrt/firewall.include" || fail "the include failed"
[ "$(grep '^zol-cli ' "$calls")" = "zol-cli --data-dir /etc/zol gateway apply" ] || { cat "$calls"; fail "the include ran something else"; }
ZOL_STUB_RC=1 sh "$owrt/firewall.include" || fail "a failing apply made the include fail the firewall start"
rm "$owrt/zol-cli"
sh "$owrt/firewall.include" || fail "the include fails without the binary"

# The init script's triggers and instance, with procd's helpers recording.
: > "$calls"
(
  procd_add_interface_trigger() { echo "trigger $*" >> "$calls"; }
  procd_open_instance() { :; }
  procd_close_instance() { :; }
  procd_set_param() { echo "param $*" >> "$calls"; }
  . "$src/packaging/openwrt/zol-cli.init"
  service_triggers
  start_service
) || fail "the init script failed"
for iface in wan wan6 lan; do
  grep -qx "trigger interface.\*.up $iface /usr/share/zol-cli/firewall.include" "$calls" ||
    { cat "$calls"; fail "no trigger for $iface that runs the include"; }
done
grep '^trigger' "$calls" | grep -Eq 'restart|reload|init.d' && { cat "$calls"; fail "a trigger restarts the service"; }
grep -qx 'param command /usr/bin/zol-cli --data-dir /etc/zol daemon' "$calls" || { cat "$calls"; fail "the service command changed"; }
echo "hooks ok"
