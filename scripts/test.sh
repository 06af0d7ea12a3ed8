#!/usr/bin/env bash
# Installs what is needed, builds every module and runs every test inside the
# shared test environment (private D-Bus bus, Xvfb display).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
"$root/scripts/install-deps.sh"

# The C++ formatting (.clang-format): every C++ file of the tree.
echo "== format"
"$root/scripts/check-format.sh" --all

# Every build of this command fails on a compiler warning (build.sh passes it
# on to CMake), so that a new one is mended where it comes in.
export KORVANE_WERROR=ON

echo "== build (dev)"
# Line tables only: what a failing test's backtrace needs, in a tenth less
# time than full debug information (a developer who wants the variables in a
# debugger configures with -DCMAKE_CXX_FLAGS_DEBUG=-g).
(cd "$root" && cmake --preset dev -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null)
"$root/scripts/build.sh" dev
# The program as scripts/run.sh and the package build it: optimised, where
# GCC's flow warnings (-Wmaybe-uninitialized, -Warray-bounds) come up that the
# debug build never shows. It builds at the lowest priority while the tests
# below run (they mostly wait on buses, timers and the desktop), so it costs
# the run's time little and takes no core from a test that needs one.
echo "== build (app), beside the tests"
app_log="$(mktemp /tmp/korvane-app-build.XXXXXX)"
nice -n 19 "$root/scripts/build.sh" app korvane >"$app_log" 2>&1 &
app_pid=$!
trap 'kill "$app_pid" 2>/dev/null || true' EXIT
echo "== test (dev)"
# A test that fails is run once more before it counts: the real-desktop tests
# depend on a compositor under load; a real fault fails both times.
# At least four at a time: many tests spend their time waiting on a bus, a
# timer or the desktop rather than on a core. Tests with a COST start first:
# the desktop tests, which take turns on one desktop, and the long window tests.
ctest_log="$(mktemp /tmp/korvane-ctest.XXXXXX)"
export KORVANE_DESKTOP_REPORT="$ctest_log.desktops"
"$root/tests/with-test-env" ctest --test-dir "$root/build/dev" --output-on-failure -j "$((jobs < 4 ? 4 : jobs))" \
  --timeout 600 --repeat until-pass:2 | tee "$ctest_log"
# A second try that passed is no fault of the run, but it must be seen.
if retried="$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Exception|Timeout)' "$ctest_log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/')" &&
  [[ -n "$retried" ]]; then
  echo "== test (dev): passed only at the second try:" $retried
fi
# A desktop that did not come up (its tests then skip) is no fault of the
# program, but what those tests did not show must be seen.
if [[ -s "$KORVANE_DESKTOP_REPORT" ]]; then
  echo "== test (dev): ran without their desktop, so skipped (the desktop did not come up):"
  sed 's/^/  /' "$KORVANE_DESKTOP_REPORT"
fi
rm -f "$ctest_log" "$KORVANE_DESKTOP_REPORT"
unset KORVANE_DESKTOP_REPORT
echo "== build (app)"
if ! wait "$app_pid"; then
  tail -n 60 "$app_log" >&2
  echo "build (app): the optimised program did not build (see above)" >&2
  exit 1
fi
trap - EXIT
tail -n 1 "$app_log"
rm -f "$app_log"

# The front end: the type check (svelte-check: TypeScript and the Svelte
# compiler over every component and test; an error fails the step), unit tests
# (Vitest, jsdom; the generated scripts also run in the interpreter built
# above) and the browser tests (Debian's headless Chromium against the page the
# build above made, the window shell stubbed).
echo "== test (frontend)"
(cd "$root/frontend" && npm run check && QV_RHAI_RUN="$root/build/dev/libs/qv-rhai/qv-rhai-run" npm test &&
  E2E_DIST="$root/build/dev/frontend/dist" npm run e2e)

# Bounded fuzzing runs of the script interpreter (parser and evaluator), the
# TOML readers (anchors.toml, project.toml, recents.toml), the JSON readers and
# the bridge's message decoding (raw page text through the argument decoding
# of every command), with libFuzzer and the address and undefined-behaviour
# sanitizers; the first sanitizer report fails the step. The modules that
# parse outside input also run their tests under those sanitizers, built in
# the same tree: the libraries are compiled once for both.
asan_targets=()
for lib in do-zave qv-rhai; do
  if [[ -f "$root/libs/$lib/CMakeLists.txt" ]]; then asan_targets+=("$lib-tests"); fi
done
asan_labels="^($(IFS='|'; echo "${asan_targets[*]}"))\$"
if [[ -f "$root/libs/qv-rhai/fuzz/fuzz_eval.cpp" ]] && command -v clang++-16 >/dev/null; then
  echo "== fuzz and asan: build"
  # -O1 with line tables: what fuzzing and the sanitizers need of the
  # optimiser and of the debugger, built in less time than -O2 -g.
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$root/build/fuzz" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DKORVANE_BUILD_TESTS=ON -DKORVANE_SANITIZE=ON -DKORVANE_FUZZ=ON -DKORVANE_WERROR=ON >/dev/null
  cmake --build "$root/build/fuzz" --target qv-rhai-fuzz do-zave-fuzz-toml do-zave-fuzz-json qv-app-fuzz-bridge \
    "${asan_targets[@]}"

  echo "== test (asan): ${asan_targets[*]}"
  ASAN_OPTIONS=detect_leaks=1 "$root/tests/with-test-env" \
    ctest --test-dir "$root/build/fuzz" --output-on-failure -j "$jobs" --timeout 600 -L "$asan_labels"

  # The interpreter's seeds must run in the fuzz build to their end and give
  # what the normal build gives; a seed stopped early (a wrong stack check, the
  # fuzzer's operation limit) would leave the evaluator unexplored.
  echo "== fuzz: interpreter seeds against the normal build"
  rhai_fuzz="$root/build/fuzz/libs/qv-rhai/qv-rhai-fuzz"
  rhai_run="$root/build/dev/libs/qv-rhai/qv-rhai-run"
  seeds_ok=1 seeds=0
  for seed in "$root"/libs/qv-rhai/fuzz/corpus/*; do
    seeds=$((seeds + 1))
    want="$("$rhai_run" "$seed" 2>&1)" || true
    trace="$(mktemp /tmp/korvane-rhai-trace.XXXXXX)"
    if ! QV_RHAI_FUZZ_TRACE="$trace" "$rhai_fuzz" -detect_leaks=0 "$seed" >"$trace.log" 2>&1; then
      tail -n 40 "$trace.log" >&2
      echo "fuzz: the interpreter failed on its seed $(basename "$seed")" >&2
      seeds_ok=0
    elif [[ "$(cat "$trace")" != "$want" ]]; then
      echo "fuzz: seed $(basename "$seed") evaluates differently in the fuzz build" >&2
      diff <(printf '%s\n' "$want") "$trace" | head -n 20 >&2 || true
      seeds_ok=0
    fi
    rm -f "$trace" "$trace.log"
  done
  ((seeds_ok)) || exit 1
  echo "fuzz: all $seeds seeds run to their end and evaluate as in the normal build"

  # fuzz_run NAME BINARY SECONDS SEED_DIR: one fuzzer for a fixed time; its
  # log is left in $fuzz_logs/NAME.log, its outcome in NAME.rc.
  fuzz_logs="$(mktemp -d /tmp/korvane-fuzz-logs.XXXXXX)"
  fuzz_run() {
    local name="$1" binary="$2" seconds="$3" seeds="$4" corpus rc=0
    corpus="$(mktemp -d "/tmp/korvane-fuzz-$name.XXXXXX")"
    cp "$seeds"/* "$corpus"/
    "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      "$corpus" >"$fuzz_logs/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$fuzz_logs/$name.rc"
    rm -rf "$corpus"
  }
  # Each fuzzer runs on one core for its time: as many at once as there are
  # cores, so the step takes its fixed time, not the sum of all of them.
  fuzzers=(
    "rhai $rhai_fuzz 40 $root/libs/qv-rhai/fuzz/corpus"
    "toml $root/build/fuzz/libs/do-zave/do-zave-fuzz-toml 30 $root/libs/do-zave/fuzz/corpus-toml"
    "json $root/build/fuzz/libs/do-zave/do-zave-fuzz-json 30 $root/libs/do-zave/fuzz/corpus-json"
    "bridge $root/build/fuzz/app/qv-app-fuzz-bridge 20 $root/app/fuzz/corpus-bridge"
  )
  running=0
  for f in "${fuzzers[@]}"; do
    read -r name binary seconds seeds <<<"$f"
    echo "== fuzz: $name, $seconds s"
    if ((running >= jobs)); then
      wait -n
      running=$((running - 1))
    fi
    fuzz_run "$name" "$binary" "$seconds" "$seeds" &
    running=$((running + 1))
  done
  wait
  fuzz_ok=1
  for f in "${fuzzers[@]}"; do
    read -r name _ <<<"$f"
    echo "== fuzz: $name"
    if [[ "$(cat "$fuzz_logs/$name.rc")" != 0 ]]; then
      tail -n 40 "$fuzz_logs/$name.log" >&2
      echo "fuzz: $name failed on an input (see above)" >&2
      fuzz_ok=0
      continue
    fi
    # The last status line carries the coverage reached (cov:, ft:).
    grep -E '^#[0-9]+[[:space:]]+DONE' "$fuzz_logs/$name.log" | tail -n 1 || true
    tail -n 5 "$fuzz_logs/$name.log"
  done
  rm -rf "$fuzz_logs"
  ((fuzz_ok)) || exit 1
elif ((${#asan_targets[@]})); then
  # Without clang: the sanitizer tests in a gcc build of their own.
  echo "== build (asan): ${asan_targets[*]}"
  "$root/scripts/build.sh" asan "${asan_targets[@]}"
  echo "== test (asan)"
  ASAN_OPTIONS=detect_leaks=1 "$root/tests/with-test-env" \
    ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" --timeout 600 -L "$asan_labels"
fi
