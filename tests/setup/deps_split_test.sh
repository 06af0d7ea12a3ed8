#!/usr/bin/env bash
# What scripts/run.sh installs against what scripts/test.sh installs: the
# test desktops and other test-only tools stay off a user's machine, the
# run-time packages are on it.
set -euo pipefail
scripts="$1"
fails=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; fails=$((fails + 1)); fi
}
run_list="$("$scripts/install-deps.sh" --list --run)"
all_list="$("$scripts/install-deps.sh" --list)"
has() { grep -qx "$2" <<<"$1"; }
for pkg in gnome-shell mutter sway xdg-desktop-portal-gnome xdg-desktop-portal-gtk xdg-desktop-portal-wlr grim \
  chromium webkit2gtk-driver python3-dbusmock umockdev gtk-3-examples clang-16 clang-format-16 xvfb xclip desktop-file-utils; do
  check "run.sh leaves out $pkg" bash -c "! grep -qx '$pkg' <<<'$run_list'"
  check "test.sh installs $pkg" has "$all_list" "$pkg"
done
while read -r pkg; do
  check "run.sh installs the run-time package $pkg" has "$run_list" "$pkg"
done < <(sed 's/#.*//' "$scripts/deps/runtime.txt" | tr -s ' \t' '\n' | sed '/^$/d')
for pkg in cmake ninja-build libwebkit2gtk-4.1-dev libpipewire-0.3-dev nodejs file; do
  check "run.sh installs the build package $pkg" has "$run_list" "$pkg"
done
# What apt brings along with run.sh's list (Depends, as install-deps.sh
# installs without recommends), from the machine's package lists: no test
# desktop and no other desktop's portal backend comes in through the back door.
if apt-cache show gnome-shell >/dev/null 2>&1; then
  # shellcheck disable=SC2046
  closure="$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances $(tr '\n' ' ' <<<"$run_list") 2>/dev/null | grep -v '^ ' | sort -u)"
  check "the dependency closure of run.sh's list is known" test "$(wc -l <<<"$closure")" -gt 100
  for pkg in gnome-shell mutter sway xdg-desktop-portal-gnome xdg-desktop-portal-gtk xdg-desktop-portal-wlr \
    xdg-desktop-portal-kde; do
    check "nothing run.sh installs depends on $pkg" bash -c "! grep -qx '$pkg' <<<'$closure'"
  done
else
  echo "skipped: no apt package lists here (apt-get update) to follow the dependencies"
fi
check "run.sh installs only what it needs (--run)" grep -q 'install-deps.sh" --run' "$scripts/run.sh"
if ((fails)); then
  echo "$fails check(s) failed"
  exit 1
fi
echo "all checks passed"
