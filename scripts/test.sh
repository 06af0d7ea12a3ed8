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
"$root/tests/with-test-env" ctest --test-dir "$root/build/dev" --output-on-failure -j "$jobs" --timeout 600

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
