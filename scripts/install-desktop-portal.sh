#!/usr/bin/env bash
# Installs the desktop portal backend the current desktop needs for screen
# capture (Debian 12 packages), or says what is missing where there is none.
# Idempotent: apt runs only when a package is missing.
#
#   GNOME            xdg-desktop-portal xdg-desktop-portal-gnome
#   KDE Plasma       xdg-desktop-portal xdg-desktop-portal-kde
#   Sway / wlroots   xdg-desktop-portal xdg-desktop-portal-wlr grim (Debian's sway only suggests them)
#   other X11        none: Debian 12 has no Screenshot portal for them
#
# KORVANE_DESKTOP_DRY_RUN=1 prints the packages instead of installing them.
set -euo pipefail

say() { echo "desktop-portal: $*"; }
desktop="${XDG_CURRENT_DESKTOP:-}"
session="${XDG_SESSION_TYPE:-}"
packages=()
case ":${desktop^^}:" in
  *:GNOME:* | *:UBUNTU:* | *:GNOME-CLASSIC:*) packages=(xdg-desktop-portal xdg-desktop-portal-gnome) ;;
  *:KDE:*) packages=(xdg-desktop-portal xdg-desktop-portal-kde) ;;
  *:SWAY:* | *:WLROOTS:* | *:WAYFIRE:* | *:RIVER:* | *:HYPRLAND:*) packages=(xdg-desktop-portal xdg-desktop-portal-wlr grim) ;;
  *)
    if [[ "$session" == x11 ]]; then
      say "this X11 desktop (${desktop:-XDG_CURRENT_DESKTOP not set}) has no Screenshot portal on Debian 12:"
      say "Korvane cannot capture the screen here (anchors cannot be found); use GNOME, KDE Plasma or Sway."
    elif [[ -n "$desktop" ]]; then
      say "unknown desktop $desktop: capture needs xdg-desktop-portal and a backend with the Screenshot portal."
    fi
    exit 0
    ;;
esac

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]} == 0)); then exit 0; fi
if [[ "${KORVANE_DESKTOP_DRY_RUN:-}" == 1 ]]; then
  echo "${missing[*]}"
  exit 0
fi
say "screen capture on $desktop needs ${missing[*]}; installing"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
  say "installing failed: install ${missing[*]} yourself (apt-get install ${missing[*]}), then log in again"
say "the portal backend starts with the next login (or: systemctl --user restart xdg-desktop-portal)"
