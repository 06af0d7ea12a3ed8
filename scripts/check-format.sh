#!/usr/bin/env bash
# Checks that C++ files are formatted as .clang-format says (clang-format-16).
# Usage: scripts/check-format.sh [--all | BASE]
#   BASE          the files added or changed since the merge base with BASE
#                 (a branch, tag or commit), uncommitted changes included
#   --all         every C++ file of the tree
#   no argument   BASE from $KORVANE_FORMAT_BASE; without it the check is skipped
# A file that fails is fixed with: clang-format-16 -i FILE
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
what="${1:-${KORVANE_FORMAT_BASE:-}}"
patterns=('*.cpp' '*.hpp' '*.h' '*.cc')

if [[ -z "$what" ]]; then
  echo "check-format: skipped (set KORVANE_FORMAT_BASE to a base commit, or pass --all)"
  exit 0
fi
if ! command -v clang-format-16 >/dev/null; then
  echo "check-format: clang-format-16 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

if [[ "$what" == --all ]]; then
  mapfile -d '' files < <(git ls-files -z -- "${patterns[@]}")
  scope="every C++ file"
else
  if ! base="$(git merge-base "$what" HEAD 2>/dev/null)"; then
    echo "check-format: no merge base between '$what' and HEAD" >&2
    exit 1
  fi
  mapfile -d '' files < <(git diff -z --name-only --diff-filter=ACMR "$base" -- "${patterns[@]}")
  scope="the C++ files changed since $(git rev-parse --short "$base")"
fi

if ((${#files[@]} == 0)); then
  echo "check-format: no C++ file to check ($scope)"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  if ! clang-format-16 --dry-run --Werror "$f" 2>/dev/null; then bad+=("$f"); fi
done
if ((${#bad[@]})); then
  echo "check-format: ${#bad[@]} of ${#files[@]} files not formatted ($scope):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "fix them with: clang-format-16 -i ${bad[*]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted ($scope)"
