#!/usr/bin/env bash
# Gives the user running Korvane the device access it needs: write access to
# /dev/uinput (virtual mouse and keyboard) and read access to
# /dev/input/event* (F8/F9 while the window is hidden). Idempotent: it prints
# and changes only what is missing, and asks for sudo only for those changes.
#
#   /etc/udev/rules.d/70-korvane-uinput.rules   KERNEL=="uinput", GROUP="input", MODE="0660"
#   /etc/modules-load.d/korvane-uinput.conf     uinput (the module is loaded at boot)
#   the user added to the group `input`         (takes effect at the next login)
#
# KORVANE_SETUP_ROOT prefixes every path (tests); KORVANE_SETUP_USER and
# KORVANE_SETUP_UID stand for the user and the user id it runs for.
set -euo pipefail

root="${KORVANE_SETUP_ROOT:-}"
user="${KORVANE_SETUP_USER:-${SUDO_USER:-$(id -un)}}"
uid="${KORVANE_SETUP_UID:-$(id -u)}"
rule_file="$root/etc/udev/rules.d/70-korvane-uinput.rules"
modules_file="$root/etc/modules-load.d/korvane-uinput.conf"
group_file="$root/etc/group"
rule='KERNEL=="uinput", GROUP="input", MODE="0660"'

say() { echo "setup-input: $*"; }
as_root() {
  if [[ "$uid" -eq 0 ]]; then "$@"; else sudo "$@"; fi
}
# Writes $2 as the whole file $1 unless it already holds exactly that.
ensure_file() {
  local file="$1" content="$2"
  if [[ -f "$file" && "$(cat "$file")" == "$content" ]]; then return 1; fi
  say "writing $file: $content"
  as_root mkdir -p "$(dirname "$file")"
  printf '%s\n' "$content" | as_root tee "$file" >/dev/null
  return 0
}
in_input_group() {
  [[ -f "$group_file" ]] && grep -Eq "^input:[^:]*:[^:]*:(.*,)?${user}(,|$)" "$group_file"
}

if [[ ! -e "$root/dev/uinput" && ! -d "$root/dev/input" ]]; then
  say "this system has neither /dev/uinput nor /dev/input (a container?): nothing to set up."
  say "Korvane then clicks and types only through the desktop's RemoteDesktop portal, which only GNOME and KDE Plasma"
  say "offer under Wayland; on Sway/wlroots and on X11 it then makes and tests anchors but cannot click or type."
  say "F8/F9 are not available."
  exit 0
fi
if [[ "$uid" -eq 0 && "$user" == "root" ]]; then
  say "running as root: the input devices need no set-up."
  exit 0
fi

changed=0
if ensure_file "$rule_file" "$rule"; then
  changed=1
  as_root udevadm control --reload-rules || say "udevadm control failed; the rule applies after a reboot"
  as_root udevadm trigger --name-match=uinput || true
fi
if ensure_file "$modules_file" "uinput"; then changed=1; fi
if [[ ! -e "$root/dev/uinput" ]]; then
  say "loading the uinput module (modprobe uinput)"
  as_root modprobe uinput || say "modprobe uinput failed; the module is loaded at the next boot"
  changed=1
fi

group_added=0
if ! in_input_group; then
  if ! grep -q '^input:' "$group_file" 2>/dev/null; then
    say "creating the system group input"
    as_root groupadd --system input
  fi
  say "adding $user to the group input (usermod -aG input $user)"
  as_root usermod -aG input "$user"
  changed=1
  group_added=1
fi

if [[ $group_added -eq 1 ]]; then
  say "log out and in again (or reboot) so that $user's new group input applies; until then F8/F9 and uinput stay unavailable."
elif [[ -z "$root" && "$(id -un)" == "$user" ]] && ! id -nG | tr ' ' '\n' | grep -qx input; then
  say "$user is in the group input, but this login is older: log out and in again so that it applies."
fi
if [[ $changed -eq 0 ]]; then say "device access already set up, nothing changed."; fi
