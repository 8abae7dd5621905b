#!/usr/bin/env bash
# Completion answer time: `zol-cli __complete node ""` (every node name of the
# main group, no core running) on a 10,000-node cached profile, beside
# `zol-cli version`, in one hyperfine run; the ratio is the figure (goal: at
# most 3x). The names come from the index the last command that read the
# profile stored; the same answer without it (decoding the whole profile) is
# timed as well. Each figure comes with the instructions the command executes
# (valgrind's callgrind, when installed: they do not move with the machine's
# load).
#
# Then the shells, on a profile of SHELL_NODES names (goal for bash: at most
# 1 s): the bash completion function from its call to its COMPREPLY, and
# fish's `complete -C` (fish started and ended).
#
#   bench/complete.sh [BUILD_DIR [NODES [SHELL_NODES]]]   (default: build, 10000, 100000)
#
# Turns on -DZOL_BENCH in BUILD_DIR for the seeding tool; the data directory
# is a scratch one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
nodes=${2:-10000}
shell_nodes=${3:-100000}
if [ -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -DZOL_BENCH=ON >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOL_BENCH=ON >/dev/null
fi
ninja -C "$build" zol-cli seed_profile >/dev/null
bin="$build/bin/zol-cli"
seed=$(find "$build" -name seed_profile -type f -perm -u+x | head -n1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZOL_DATA_DIR="$work/data" HOME="$work/home"
"$seed" "$ZOL_DATA_DIR" "$nodes"
# A copy without the name index: what completion costs before any command
# has read the new profile.
cp -a "$ZOL_DATA_DIR" "$work/cold"
# `node list` reads the profile, which stores the name index.
"$bin" node list > /dev/null
got=$("$bin" __complete node "" | wc -l)
cold=$("$bin" --data-dir "$work/cold" __complete node "" | wc -l)
echo "candidates for \`node \"\"\`: $got, without the index $cold (profile of $nodes nodes)"
[ "$got" -ge "$nodes" ] && [ "$cold" = "$got" ] || { echo "bench/complete.sh: wrong candidates" >&2; exit 1; }
[ ! -e "$work/cold/completion_names" ] || { echo "bench/complete.sh: __complete wrote the index" >&2; exit 1; }
hyperfine -N --warmup 20 --runs 200 --export-json "$work/complete.json" \
  "$bin version" "$bin __complete node ''" "$bin __complete node test --group ''"
hyperfine -N --warmup 2 --runs 20 --export-json "$work/cold.json" "$bin --data-dir $work/cold __complete node ''"
: > "$work/instr.txt"
if command -v valgrind >/dev/null; then
  for c in "$bin version" "$bin __complete node ''" "$bin __complete node test --group ''" \
    "$bin --data-dir $work/cold __complete node ''"; do
    read -r -a argv <<<"$c"
    [ "${argv[-1]}" = "''" ] && argv[-1]=""
    n=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "${argv[@]}" 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
    echo "$c	$n" >> "$work/instr.txt"
  done
fi
python3 - "$work/complete.json" "$work/cold.json" "$work/instr.txt" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"] + json.load(open(sys.argv[2]))["results"]
instr = dict(l.rstrip("\n").split("\t") for l in open(sys.argv[3]) if "\t" in l)
base = r[0]["median"]
ibase = int(instr.get(r[0]["command"]) or 0)
for x in r:
    name = x["command"].split("/")[-1].replace(sys.argv[2].rsplit("/", 1)[0], "TMP")
    i = int(instr.get(x["command"]) or 0)
    it = f"  instructions {i/1e6:8.2f} M ({i/ibase:6.1f}x)" if i and ibase else ""
    print(f'{name:<44} median {x["median"]*1e3:7.3f} ms  ratio {x["median"]/base:5.2f}x{it}')
PY

# ---- the shells ----
for s in bash fish; do "$bin" completion $s > "$work/script.$s"; done
"$seed" "$work/big" "$shell_nodes"
export ZOL_DATA_DIR="$work/big" PATH="$PWD/$build/bin:$PATH"
zol-cli node list > /dev/null
replies=$(zol-cli __complete node "" | wc -l)
echo
echo "shells: \`zol-cli node \` TAB over $replies candidates ($shell_nodes nodes); median of 5, ms"
bashrc="source /usr/share/bash-completion/bash_completion; source $work/script.bash"
# The function alone: from the call to its COMPREPLY.
bash --norc --noprofile -c "$bashrc"'
  COMP_WORDS=(zol-cli node ""); COMP_CWORD=2; COMP_LINE="zol-cli node "; COMP_POINT=13
  t=()
  for i in 1 2 3 4 5; do
    s=$EPOCHREALTIME; _zol_cli zol-cli "" node; e=$EPOCHREALTIME
    t+=($(( (${e/./} - ${s/./}) / 1000 )))
  done
  IFS=$'"'"'\n'"'"' t=($(sort -n <<<"${t[*]}"))
  printf "%-44s %7s   (%d replies)\n" "bash: the completion function" "${t[2]}" "${#COMPREPLY[@]}"'
t=()
for i in 1 2 3 4 5; do
  s=$EPOCHREALTIME
  n=$(fish --no-config -c "source $work/script.fish; complete -C 'zol-cli node ' | count")
  e=$EPOCHREALTIME
  t+=($(( (${e/./} - ${s/./}) / 1000 )))
done
IFS=$'\n' t=($(sort -n <<<"${t[*]}"))
printf "%-44s %7s   (%d candidates)\n" "fish: complete -C, fish started and ended" "${t[2]}" "$n"
