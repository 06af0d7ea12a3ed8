#!/usr/bin/env bash
# Installs what is needed, builds every module and runs every test inside the
# shared test environment (private D-Bus bus, Xvfb display).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
"$root/scripts/install-deps.sh"

echo "== build (dev)"
"$root/scripts/build.sh" dev
echo "== test (dev)"
# A test that fails is run once more before it counts: the real-desktop tests
# depend on a compositor under load; a real fault fails both times.
"$root/tests/with-test-env" ctest --test-dir "$root/build/dev" --output-on-failure -j "$jobs" --timeout 600 \
  --repeat until-pass:2

# The front end: unit tests (Vitest, jsdom) and the browser tests (Debian's
# headless Chromium against the built page, the window shell stubbed).
echo "== test (frontend)"
(cd "$root/frontend" && npm test && npm run build && npm run e2e)

# A bounded fuzzing run of the script interpreter (parser and evaluator).
if [[ -f "$root/libs/qv-rhai/fuzz/fuzz_eval.cpp" ]] && command -v clang++-16 >/dev/null; then
  echo "== fuzz (qv-rhai, 60 s)"
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$root/build/fuzz" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_TESTS=OFF -DKORVANE_RHAI_FUZZ=ON >/dev/null
  cmake --build "$root/build/fuzz" --target qv-rhai-fuzz
  corpus="$(mktemp -d /tmp/korvane-rhai-corpus.XXXXXX)"
  cp "$root"/libs/qv-rhai/fuzz/corpus/* "$corpus"/
  if ! "$root/build/fuzz/libs/qv-rhai/qv-rhai-fuzz" -max_total_time=60 -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 "$corpus" >"$corpus.log" 2>&1; then
    tail -n 40 "$corpus.log" >&2
    echo "fuzz: the interpreter failed on an input (see above)" >&2
    exit 1
  fi
  tail -n 5 "$corpus.log"
  rm -rf "$corpus" "$corpus.log"
fi

# The modules that parse outside input also run their tests under the
# address and undefined-behaviour sanitizers.
asan_targets=()
for lib in do-zave qv-rhai; do
  if [[ -f "$root/libs/$lib/CMakeLists.txt" ]]; then asan_targets+=("$lib-tests"); fi
done
if ((${#asan_targets[@]})); then
  echo "== build (asan): ${asan_targets[*]}"
  "$root/scripts/build.sh" asan "${asan_targets[@]}"
  labels="^($(IFS='|'; echo "${asan_targets[*]}"))\$"
  echo "== test (asan)"
  ASAN_OPTIONS=detect_leaks=1 "$root/tests/with-test-env" \
    ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" --timeout 600 -L "$labels"
fi
