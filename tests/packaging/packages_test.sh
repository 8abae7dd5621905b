#!/usr/bin/env bash
# The router packages around a built binary: scripts/package checks their
# listings itself; here, that what unpacks is what went in.
#   tests/packaging/packages_test.sh SOURCE_DIR ZOL_CLI
set -euo pipefail
src=$1
bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$src/scripts/package" armv7 "$bin" 9.8.7 "$work/out" > "$work/list"
ipk="$work/out/zol-cli_9.8.7_armv7.ipk"
tgz="$work/out/zol-cli-9.8.7-merlin-armv7.tar.gz"
[ "$(cat "$work/list")" = "$(printf '%s\n%s' "$ipk" "$tgz")" ] || { echo "unexpected output: $(cat "$work/list")"; exit 1; }

mkdir -p "$work/ipk" "$work/data" "$work/ctrl" "$work/merlin"
(cd "$work/ipk" && ar -x "$ipk")
[ "$(cat "$work/ipk/debian-binary")" = "2.0" ]
tar -xzf "$work/ipk/data.tar.gz" -C "$work/data"
tar -xzf "$work/ipk/control.tar.gz" -C "$work/ctrl"
cmp "$bin" "$work/data/usr/bin/zol-cli"
cmp "$src/packaging/openwrt/zol-cli.init" "$work/data/etc/init.d/zol-cli"
cmp "$src/packaging/openwrt/firewall.include" "$work/data/usr/share/zol-cli/firewall.include"
cmp "$src/packaging/openwrt/zol-cli.uci-defaults" "$work/data/etc/uci-defaults/99-zol-cli"
# The include that the uci-defaults script adds names the packaged script.
grep -qF "path='/usr/share/zol-cli/firewall.include'" "$work/data/etc/uci-defaults/99-zol-cli"
[ "$(find "$work/data" -type f | wc -l)" -eq 4 ] || { find "$work/data"; exit 1; }
grep -qx "Version: 9.8.7" "$work/ctrl/control"
grep -qx "Package: zol-cli" "$work/ctrl/control"
[ -x "$work/ctrl/postinst" ] && [ -x "$work/ctrl/prerm" ]
# The include is added on installation and taken out on removal.
grep -qF '. /etc/uci-defaults/99-zol-cli' "$work/ctrl/postinst"
grep -qF 'uci -q delete firewall.zol_cli' "$work/ctrl/prerm"
# The post-install check runs the installed binary: a binary that cannot run fails it.
sed 's#/usr/bin/zol-cli#'"$work"'/data/usr/bin/zol-cli#' "$work/ctrl/postinst" > "$work/postinst"
IPKG_INSTROOT='' sh "$work/postinst"
printf '\177ELF-not-really' > "$work/data/usr/bin/zol-cli"
if IPKG_INSTROOT='' sh "$work/postinst" 2>/dev/null; then echo "postinst accepted a binary that does not run"; exit 1; fi

tar -xzf "$tgz" -C "$work/merlin"
cmp "$bin" "$work/merlin/zol-cli/zol-cli"
cmp "$src/packaging/merlin/zol-cli.sh" "$work/merlin/zol-cli/zol-cli.sh"
# Packaging twice gives the same bytes.
"$src/scripts/package" armv7 "$bin" 9.8.7 "$work/again" > /dev/null
cmp "$ipk" "$work/again/zol-cli_9.8.7_armv7.ipk"
cmp "$tgz" "$work/again/zol-cli-9.8.7-merlin-armv7.tar.gz"
echo "packages ok"
