#!/usr/bin/env bash
# Installs the Debian packages every module lists in scripts/deps/*.txt.
# Idempotent: apt runs only when a package is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

mapfile -t wanted < <(cat "$here"/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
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
