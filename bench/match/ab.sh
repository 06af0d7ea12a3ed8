#!/usr/bin/env bash
# bench-match against the matcher of another commit, both timed in one run:
#
#   bench/match/ab.sh REV [ROUNDS]
#
# Checks libs/qv-match of REV out into a temporary directory, builds
# bench-match-ab (this tree's benchmark and matcher, plus REV's matcher) in
# build/match-ab, and runs it on one core and on two (taskset; the cores are
# KORVANE_AB_CPUS, default "2,3"). Plain search, this matcher and REV's take
# turns round by round, so that other work on the machine slows all of them
# alike; each needle prints this locate / REV's locate. A run against HEAD
# shows how far the ratios wander on this machine. The widgets are timed on
# the exact desktop and on desktops that hold no exact copy of them (one
# pixel changed, noise of 3, scaled to 0.98).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
rev="${1:?usage: $0 REV [ROUNDS]}"
rounds="${2:-15}"
cpus="${KORVANE_AB_CPUS:-2,3}"
first_cpu="${cpus%%,*}"

other="$(mktemp -d /tmp/korvane-match-ab.XXXXXX)"
trap 'rm -rf "$other"' EXIT
git -C "$root" archive "$rev" libs/qv-match | tar -x -C "$other"
build="$root/build/match-ab"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF \
  -DKORVANE_MATCH_AB_DIR="$other/libs/qv-match" &&
  cmake --build "$build" --target bench-match-ab -- -j"${KORVANE_AB_JOBS:-3}"; } >"$other/build.log" 2>&1; then
  cat "$other/build.log" >&2
  exit 1
fi

echo "this tree ($(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- libs/qv-match || echo ', changed')) against $(git -C "$root" rev-parse --short "$rev")"
status=0
echo "== one core (cpu $first_cpu)"
taskset -c "$first_cpu" "$build/bench/match/bench-match-ab" "$rounds" || status=1
echo "== two cores (cpus $cpus)"
taskset -c "$cpus" "$build/bench/match/bench-match-ab" "$rounds" || status=1
exit "$status"
