#!/usr/bin/env bash
# The Debian package around a built binary: scripts/package checks its
# listing itself; here, that what unpacks is what went in, that the unpacked
# binary runs, and that lintian (when installed) finds no error.
#   tests/packaging/deb_test.sh SOURCE_DIR ZOL_CLI
set -euo pipefail
src=$1
bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZOL_DATA_DIR="$work/data" HOME="$work/home"

# Without a version the package takes the binary's.
says=$("$bin" version)
version=$(awk '{ print $2 }' <<<"$says")
arch=$(dpkg --print-architecture)
"$src/scripts/package" deb "$bin" "" "$work/out" > "$work/list"
deb="$work/out/zol-cli_${version}_${arch}.deb"
[ "$(cat "$work/list")" = "$deb" ] || { echo "unexpected output: $(cat "$work/list")"; exit 1; }

# The files, and nothing else.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort > "$work/files"
printf '%s\n' ./lib/systemd/system/zol-cli.service ./lib/systemd/system/zol-cli-refresh.service \
  ./lib/systemd/system/zol-cli-refresh.timer ./usr/bin/zol-cli ./usr/share/doc/zol-cli/changelog.gz \
  ./usr/share/doc/zol-cli/copyright ./usr/share/lintian/overrides/zol-cli ./usr/share/man/man1/zol-cli.1.gz \
  ./usr/share/bash-completion/completions/zol-cli ./usr/share/zsh/vendor-completions/_zol-cli \
  ./usr/share/fish/vendor_completions.d/zol-cli.fish \
  | sort > "$work/want"
diff -u "$work/want" "$work/files"

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/ctrl"
[ "$("$work/root/usr/bin/zol-cli" version)" = "$says" ]
# The build tree's binary carries symbols; the packaged one does not.
grep -q '\] \.symtab' <<<"$(readelf -S "$bin")"
if grep -q '\] \.symtab' <<<"$(readelf -S "$work/root/usr/bin/zol-cli")"; then echo "binary not stripped"; exit 1; fi
zcat "$work/root/usr/share/man/man1/zol-cli.1.gz" | cmp - "$src/man/zol-cli.1"
# The completions are the installed binary's own.
for shell in bash zsh fish; do
  case $shell in
    bash) f=usr/share/bash-completion/completions/zol-cli ;;
    zsh) f=usr/share/zsh/vendor-completions/_zol-cli ;;
    fish) f=usr/share/fish/vendor_completions.d/zol-cli.fish ;;
  esac
  "$work/root/usr/bin/zol-cli" completion $shell | cmp - "$work/root/$f"
done
grep -qx "ExecStart=/usr/bin/zol-cli --data-dir /etc/zol daemon" "$work/root/lib/systemd/system/zol-cli.service"
grep -qx "ExecStart=/usr/bin/zol-cli --data-dir /etc/zol refresh --if-due" "$work/root/lib/systemd/system/zol-cli-refresh.service"
grep -qx "OnCalendar=hourly" "$work/root/lib/systemd/system/zol-cli-refresh.timer"
# (Whole outputs before grep -q: under pipefail an early exit of grep fails the writer.)
[[ "$(zcat "$work/root/usr/share/doc/zol-cli/changelog.gz")" == "zol-cli ($version) "* ]]
for f in Package:zol-cli "Version:$version" "Architecture:$arch"; do
  [ "$(dpkg-deb -f "$deb" "${f%%:*}")" = "${f#*:}" ] || { echo "control: want $f"; dpkg-deb -f "$deb"; exit 1; }
done
# This build links the C library dynamically: Depends names it.
grep -Eq '(^|, )libc6 \(>= ' <<<"$(dpkg-deb -f "$deb" Depends)" || { echo "Depends lacks libc6"; dpkg-deb -f "$deb"; exit 1; }
(cd "$work/root" && md5sum --quiet -c "$work/ctrl/md5sums")
for s in postinst prerm postrm; do sh -n "$work/ctrl/$s"; done

# A Debian revision makes it a non-native package with changelog.Debian.gz.
"$src/scripts/package" deb "$bin" "$version-1" "$work/rev" > /dev/null
grep -q ' ./usr/share/doc/zol-cli/changelog.Debian.gz$' <<<"$(dpkg-deb -c "$work/rev/zol-cli_${version}-1_${arch}.deb")"
# What is not a Debian version is refused.
if "$src/scripts/package" deb "$bin" "dev" "$work/bad" 2>/dev/null; then echo "accepted version dev"; exit 1; fi

# Packaging twice gives the same bytes.
"$src/scripts/package" deb "$bin" "" "$work/again" > /dev/null
cmp "$deb" "$work/again/zol-cli_${version}_${arch}.deb"

# A fully static binary (as scripts/release makes them) depends on nothing;
# a stand-in that answers "version" plays it.
printf '#include <stdio.h>\nint main(void) { puts("zol-cli 4.5.6 (static)"); return 0; }\n' > "$work/static.c"
cc -static -o "$work/zol-cli-static" "$work/static.c"
"$src/scripts/package" deb "$work/zol-cli-static" "" "$work/static" > /dev/null
static="$work/static/zol-cli_4.5.6_${arch}.deb"
[ -z "$(dpkg-deb -f "$static" Depends)" ] || { echo "a static binary got Depends"; dpkg-deb -f "$static"; exit 1; }

if command -v lintian >/dev/null 2>&1; then
  lintian --allow-root --fail-on error "$deb" "$static"
else
  echo "lintian not installed: not run"
fi
echo "deb ok"
