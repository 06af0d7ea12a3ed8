#!/usr/bin/env bash
# Configures and builds one preset (default: dev). Usage: scripts/build.sh [dev|asan|release|app] [targets...]
# KORVANE_WERROR=ON (the test command sets it) makes a compiler warning fail the build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-dev}"
shift || true
cd "$root"
cmake --preset "$preset" -DKORVANE_WERROR="${KORVANE_WERROR:-OFF}" >/dev/null
cmake --build --preset "$preset" -- "$@"
