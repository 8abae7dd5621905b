#!/bin/sh
# Checks the systemd unit with systemd-analyze when the tool is present (77 = skipped).
command -v systemd-analyze >/dev/null 2>&1 || exit 77
unit="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The unit names the installed path; verify it against a stand-in executable there.
sed "s#/usr/local/bin/zol-cli#$work/zol-cli#g" "$unit" > "$work/zol-cli.service"
printf '#!/bin/sh\nexit 0\n' > "$work/zol-cli"
chmod +x "$work/zol-cli"
out=$(systemd-analyze verify "$work/zol-cli.service" 2>&1)
rc=$?
# Complaints about the host's other units are not ours.
mine=$(printf '%s\n' "$out" | grep 'zol-cli.service' || true)
echo "$out"
[ $rc -eq 0 ] || [ -z "$mine" ] || exit 1
[ -z "$mine" ]
