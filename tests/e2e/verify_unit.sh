#!/bin/sh
# Checks systemd units with systemd-analyze when the tool is present (77 = skipped).
#   verify_unit.sh UNIT...   (units that name each other are verified together)
command -v systemd-analyze >/dev/null 2>&1 || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The units name the installed path; verify them against a stand-in executable there.
names=
for unit in "$@"; do
  name=$(basename "$unit")
  sed "s#/usr/local/bin/zol-cli#$work/zol-cli#g" "$unit" > "$work/$name"
  names="$names $work/$name"
done
printf '#!/bin/sh\nexit 0\n' > "$work/zol-cli"
chmod +x "$work/zol-cli"
# shellcheck disable=SC2086
out=$(systemd-analyze verify $names 2>&1)
rc=$?
# Complaints about the host's other units are not ours.
mine=$(printf '%s\n' "$out" | grep 'zol-cli' || true)
echo "$out"
[ $rc -eq 0 ] || [ -z "$mine" ] || exit 1
[ -z "$mine" ]
