#!/usr/bin/env bash
# The manual page against the built binary.
#   tests/packaging/manpage_test.sh lint PAGE
#     mandoc -Tlint and groff -ww report nothing (77 = skipped: no mandoc).
#   tests/packaging/manpage_test.sh drift PAGE ZOL_CLI
#     every command word, subcommand and flag the binary shows (its usage
#     text and each command's -h listing) appears in the page: a command as a
#     "CLI COMMAND [SUB]" entry, a flag as --NAME.
set -euo pipefail
what=$1
page=$2

if [ "$what" = lint ]; then
  command -v mandoc >/dev/null 2>&1 || { echo "mandoc not installed (scripts/setup installs it)"; exit 77; }
  out=$(mandoc -Tlint -Wall "$page" 2>&1) || true
  out+=$(groff -ww -man -z "$page" 2>&1) || true
  if [ -n "$out" ]; then printf '%s\n' "$out"; exit 1; fi
  echo "lint clean"
  exit 0
fi

bin=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Nothing here reads the data directory; it points into scratch all the same.
export ZOL_DATA_DIR="$work/data" HOME="$work/home"

# The page as text: long lines, no hyphenation, minus signs as ASCII.
groff -man -Tascii -P-cbou -rLL=400n -rHY=0 "$page" 2>/dev/null > "$work/page.txt"
[ -s "$work/page.txt" ] || { echo "page renders to nothing"; exit 1; }

"$bin" help > "$work/usage"
cli=$(head -n1 "$work/usage" | cut -d' ' -f1)
# The command block: "  WORD" at column 2, the synopsis from column 11 (or one
# space after a longer word) and
# the description from column 47; continuation lines leave the word blank.
awk '
  /^Commands:/ { on = 1; next }
  on && /^$/ { exit }
  on {
    # A word longer than the column keeps one space before the synopsis.
    off = 11
    if (substr($0, 3, 1) != " ") {
      split($0, f, " "); cmd = f[1]
      if (length(cmd) + 3 > off) off = length(cmd) + 3
    }
    print "cmd " cmd
    syn = substr($0, off + 1, 46 - off)
    if (syn ~ /^ *$/) next
    split(substr($0, off + 1), t, " ")
    if (t[1] ~ /^[a-z]+$/) print "sub " cmd " " t[1]
  }' "$work/usage" | sort -u > "$work/words"

grep -oE -- '--[a-z][a-z0-9-]*' "$work/usage" > "$work/flags" || true
for c in $(awk '$1 == "cmd" { print $2 }' "$work/words"); do
  "$bin" "$c" -h > "$work/h" 2>&1 || { echo "$cli $c -h failed:"; cat "$work/h"; exit 1; }
  sed -nE 's/^  -([a-z][a-z0-9-]*).*/--\1/p' "$work/h" >> "$work/flags"
done
sort -u -o "$work/flags" "$work/flags"

# The collection itself must have worked: a changed usage layout must not
# leave nothing to check.
for want in "cmd login" "cmd version" "sub rule add"; do
  grep -qx "$want" "$work/words" || { echo "could not read '$want' from $cli help"; exit 1; }
done
for want in --data-dir --redir-port --yaml-stdin; do
  grep -qx -- "$want" "$work/flags" || { echo "could not read $want from the flag listings"; exit 1; }
done

missing=0
while read -r kind c s; do
  entry="$cli $c${s:+ $s}"
  if ! grep -qE "^ +$entry( |\$)" "$work/page.txt"; then
    echo "not in the page: command entry '$entry'"
    missing=1
  fi
done < "$work/words"
while read -r f; do
  if ! grep -qE -- "(^|[^a-z0-9-])$f([^a-z0-9-]|\$)" "$work/page.txt"; then
    echo "not in the page: flag $f"
    missing=1
  fi
done < "$work/flags"
[ $missing -eq 0 ] || exit 1
echo "page covers $(wc -l < "$work/words") command entries and $(wc -l < "$work/flags") flags"
