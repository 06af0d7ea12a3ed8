#!/usr/bin/env bash
# Installs what is needed, builds Korvane (optimised) and opens its window.
# Arguments are passed on to the program (e.g. --automation).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release korvane
exec "$root/build/release/app/korvane" "$@"
