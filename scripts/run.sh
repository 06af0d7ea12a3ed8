#!/usr/bin/env bash
# Installs what is needed, builds Korvane and starts it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
if [[ -x "$root/build/release/app/korvane" ]]; then
  exec "$root/build/release/app/korvane" "$@"
fi
# Until the application window lands, run the smoke check of the built libraries.
exec "$root/build/release/tests/smoke/korvane-smoke" "$@"
