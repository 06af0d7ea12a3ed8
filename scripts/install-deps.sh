#!/usr/bin/env bash
# Installs the Debian packages the modules list: scripts/deps/*.txt are what
# building and running Korvane need (runtime.txt: what the installed program
# runs), scripts/deps/test/*.txt what only the tests need (the test desktops,
# browsers, fuzzing, mocks).
#   scripts/install-deps.sh          everything (scripts/test.sh, .ci/run)
#   scripts/install-deps.sh --run    building and running only (scripts/run.sh)
#   scripts/install-deps.sh --list [--run]   print the packages, install nothing
# Idempotent: apt runs only when a package is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

with_tests=1 list_only=0
for arg in "$@"; do
  case "$arg" in
    --run) with_tests=0 ;;
    --list) list_only=1 ;;
    *) echo "install-deps: unknown argument $arg (use --run, --list)" >&2; exit 2 ;;
  esac
done
lists=("$here"/deps/*.txt)
if ((with_tests)); then lists+=("$here"/deps/test/*.txt); fi
mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
if ((list_only)); then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#wanted[@]} packages present"
else
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The front end's npm packages, exactly as locked; skipped while node_modules
# matches the lock file.
frontend="$here/../frontend"
if [[ -f "$frontend/package-lock.json" ]]; then
  stamp="$frontend/node_modules/.package-lock.json"
  if [[ ! -f "$stamp" || "$frontend/package-lock.json" -nt "$stamp" ]]; then
    echo "install-deps: npm ci in frontend/"
    (cd "$frontend" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
