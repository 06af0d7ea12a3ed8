#!/usr/bin/env bash
# Installs what is needed, builds Korvane (optimised), sets up the access to
# the input devices where it is missing, and opens its window.
# Arguments are passed on to the program (e.g. --automation).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release korvane
# Korvane still starts without device access (through the desktop portal).
"$root/scripts/setup-input-access.sh" || echo "setup-input: failed; see README, Troubleshooting" >&2
exec "$root/build/release/app/korvane" "$@"
