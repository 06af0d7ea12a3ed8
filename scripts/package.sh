#!/usr/bin/env bash
# Builds the Debian package of Korvane from this tree:
# build/app/package/korvane_VERSION_ARCH.deb (the program, its desktop entry,
# manual page, copyright file, changelog,
# icons and metainfo; Depends: the libraries it links and scripts/deps/runtime.txt).
#   scripts/package.sh            build the package
#   scripts/package.sh --install  build it, install it with apt (which brings
#                                 its dependencies) and the desktop's portal backend
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
install=0
for arg in "$@"; do
  case "$arg" in
    --install) install=1 ;;
    *) echo "package: unknown argument $arg (use --install)" >&2; exit 2 ;;
  esac
done
"$root/scripts/install-deps.sh" --run
"$root/scripts/build.sh" app korvane
rm -f "$root"/build/app/package/korvane_*.deb
(cd "$root/build/app" && cpack -G DEB >/dev/null)
deb="$(ls "$root"/build/app/package/korvane_*.deb)"
echo "package: $deb"
if ((install)); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  # No recommends: a portal backend pulled in for every machine answers in
  # place of the desktop's own.
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$deb"
  "$root/scripts/install-desktop-portal.sh" || echo "desktop-portal: failed; see README, Desktops" >&2
  echo "package: installed; Korvane is in the application menu (or run: korvane)"
fi
