#!/usr/bin/env bash
# Installs what building and running Korvane need (not what only the tests
# need), builds the program (optimised), installs the current desktop's portal
# backend, sets up the access to the input devices where it is missing, and
# opens its window. Arguments are passed on to the program (e.g. --automation).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh" --run
"$root/scripts/build.sh" app korvane
# Screen capture goes through the desktop's portal backend.
"$root/scripts/install-desktop-portal.sh" || echo "desktop-portal: failed; see README, Desktops" >&2
# Korvane still starts without device access: anchors and captures work,
# clicks and keys then fail with the reason (or go through the RemoteDesktop
# portal on GNOME and KDE under Wayland).
"$root/scripts/setup-input-access.sh" || echo "setup-input: failed; see README, Troubleshooting" >&2
exec "$root/build/app/app/korvane" "$@"
