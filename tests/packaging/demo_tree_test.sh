#!/usr/bin/env bash
# The demo's build tree (scripts/demo, cmake/demo.cmake) configures on its own
# and holds what the demo runs: the client and both stand-ins, linked against
# Debian's shared libcurl, without the test framework, the minimal libcurl
# (nothing built from sources) or debug information.
#   tests/packaging/demo_tree_test.sh SOURCE_DIR
set -euo pipefail
src=$1
pkg-config --exists libcurl || { echo "libcurl4-openssl-dev not installed (scripts/setup installs it)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
b="$work/build-demo"
cmake -S "$src" -B "$b" -G Ninja -C "$src/cmake/demo.cmake" > "$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; echo "the demo's tree does not configure"; exit 1; }
fail() { echo "$*"; exit 1; }
targets=$(ninja -C "$b" -t targets all)
for t in zol-cli standin-service standin_core; do
  grep -q "^$t: " <<<"$targets" || fail "the demo's tree has no target $t"
done
# Nothing of the tests: no test program, no GoogleTest.
! grep -q "_test: " <<<"$targets" || fail "the demo's tree builds tests: $(grep -m1 '_test: ' <<<"$targets")"
! grep -qi "gtest\|gmock" "$b/CMakeCache.txt" "$b/build.ninja" || fail "the demo's tree uses GoogleTest"
# Debian's shared libcurl, not the minimal one (whose configure builds it).
! grep -q "curl-minimal\|libcurl\.a\|CURL_STATICLIB" "$b/build.ninja" "$work/configure.log" || fail "the demo's tree uses the minimal libcurl"
ninja -C "$b" -t commands zol-cli | grep -q -- "-lcurl\|libcurl\.so" || fail "the client is not linked against the shared libcurl"
# Compiled without debug information or optimisation.
cc=$(grep -o '"command": "[^"]*src/main.cpp' "$b/compile_commands.json") || fail "no compile command for src/main.cpp"
! grep -q -- " -g\| -O[1-3s]" <<<"$cc" || fail "the demo's tree compiles with: $cc"
grep -q -- " -O0" <<<"$cc" || fail "the demo's tree compiles without -O0: $cc"
echo ok
