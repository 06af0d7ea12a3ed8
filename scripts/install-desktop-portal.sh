#!/usr/bin/env bash
# Installs the desktop portal backend the current desktop needs for screen
# capture (Debian 12 packages), or says what is missing where there is none.
# Idempotent: apt runs only when a package is missing.
#
#   GNOME            xdg-desktop-portal xdg-desktop-portal-gnome
#   KDE Plasma       xdg-desktop-portal xdg-desktop-portal-kde
#   Sway / wlroots   xdg-desktop-portal xdg-desktop-portal-wlr xdg-desktop-portal-gtk grim
#                    (the portal offers Screenshot only with an Access backend,
#                    which -wlr lacks and -gtk has; Debian's sway only suggests them)
#   other X11        none: Debian 12 has no Screenshot portal for them
#
# The desktop comes from XDG_CURRENT_DESKTOP; Sway 1.7 sets none, so a Sway
# session is also recognised by SWAYSOCK, or by WAYLAND_DISPLAY with a sway
# process of this user. X11 is XDG_SESSION_TYPE=x11, or DISPLAY without
# WAYLAND_DISPLAY (startx leaves XDG_SESSION_TYPE=tty).
#
# Without XDG_CURRENT_DESKTOP, xdg-desktop-portal 1.16 hands Screenshot to the
# first backend file (by name) in its portals folder that offers it: -wlr's
# wlr.portal unless another desktop's (gnome.portal, kde.portal) comes first.
# Only then does a Sway session need XDG_CURRENT_DESKTOP. XDG_DESKTOP_PORTAL_DIR
# names another folder, as it does for the portal itself.
#
# --dry-run (or KORVANE_DESKTOP_DRY_RUN=1) prints the choice and installs nothing:
#   desktop: gnome|kde|wlroots|x11|unknown
#   packages: PACKAGE...      what the desktop needs
#   missing: PACKAGE...       of those, what is not installed
set -euo pipefail

dry_run="${KORVANE_DESKTOP_DRY_RUN:-0}"
for arg in "$@"; do
  case "$arg" in
    --dry-run) dry_run=1 ;;
    *) echo "desktop-portal: unknown argument $arg (use --dry-run)" >&2; exit 2 ;;
  esac
done

say() { echo "desktop-portal: $*"; }
desktop="${XDG_CURRENT_DESKTOP:-}"
session="${XDG_SESSION_TYPE:-}"

# The backend file that offers Screenshot and sorts before wlr.portal (the
# one the portal takes without XDG_CURRENT_DESKTOP); empty when there is none.
screenshot_elsewhere() {
  local dir="${XDG_DESKTOP_PORTAL_DIR:-/usr/share/xdg-desktop-portal/portals}" f name
  while IFS= read -r f; do
    name="${f##*/}"
    [[ "$name" < wlr.portal ]] || break
    if grep -Eq '^Interfaces=(.*;)?org\.freedesktop\.impl\.portal\.Screenshot(;|$)' "$f"; then
      local owner
      owner="$(dpkg-query -S "$f" 2>/dev/null | head -n1 | cut -d: -f1 || true)"
      if [[ -n "$owner" ]]; then echo "$owner ($name)"; else echo "$name"; fi
      return
    fi
  done < <(compgen -G "$dir/*.portal" | LC_ALL=C sort)
}

sway_running() {
  command -v pgrep >/dev/null && pgrep -u "$(id -u)" -x sway >/dev/null 2>&1
}

kind=unknown
case ":${desktop^^}:" in
  *:GNOME:* | *:UBUNTU:* | *:GNOME-CLASSIC:*) kind=gnome ;;
  *:KDE:*) kind=kde ;;
  *:SWAY:* | *:WLROOTS:* | *:WAYFIRE:* | *:RIVER:* | *:HYPRLAND:*) kind=wlroots ;;
  ::)
    if [[ -n "${SWAYSOCK:-}" ]] || { [[ -n "${WAYLAND_DISPLAY:-}" ]] && sway_running; }; then
      kind=wlroots
    elif [[ "$session" == x11 ]] || { [[ -n "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; }; then
      kind=x11
    fi
    ;;
  *)
    if [[ "$session" == x11 ]] || { [[ -n "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; }; then kind=x11; fi
    ;;
esac

packages=()
case "$kind" in
  gnome) packages=(xdg-desktop-portal xdg-desktop-portal-gnome) ;;
  kde) packages=(xdg-desktop-portal xdg-desktop-portal-kde) ;;
  wlroots) packages=(xdg-desktop-portal xdg-desktop-portal-wlr xdg-desktop-portal-gtk grim) ;;
esac
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done

if [[ "$dry_run" == 1 ]]; then
  echo "desktop: $kind"
  echo "packages: ${packages[*]}"
  echo "missing: ${missing[*]}"
fi

case "$kind" in
  x11)
    say "this X11 desktop (${desktop:-XDG_CURRENT_DESKTOP not set}) has no Screenshot portal on Debian 12:"
    say "Korvane cannot capture the screen here (anchors cannot be found); use GNOME, KDE Plasma or Sway."
    exit 0
    ;;
  unknown)
    if [[ -n "$desktop" ]]; then
      say "unknown desktop $desktop: capture needs xdg-desktop-portal and a backend with the Screenshot portal."
    elif [[ -n "${WAYLAND_DISPLAY:-}" ]]; then
      say "this Wayland session (WAYLAND_DISPLAY=$WAYLAND_DISPLAY${DISPLAY:+, DISPLAY=$DISPLAY}) is no Sway and sets no XDG_CURRENT_DESKTOP:"
      say "its desktop is not known, so no backend is chosen; capture needs xdg-desktop-portal and this desktop's"
      say "backend with the Screenshot portal (set XDG_CURRENT_DESKTOP to the desktop's name, then run this again)."
    else
      say "no desktop recognised (XDG_CURRENT_DESKTOP, WAYLAND_DISPLAY and DISPLAY not set): run this in the desktop session."
    fi
    exit 0
    ;;
  wlroots)
    # The line below puts it where the portal is started from (systemd's
    # user environment); there it shows when the session already has it.
    elsewhere="$(screenshot_elsewhere)"
    if [[ -z "$desktop" && -n "$elsewhere" ]] &&
      ! { command -v systemctl >/dev/null && systemctl --user show-environment 2>/dev/null |
        grep -q '^XDG_CURRENT_DESKTOP=.'; }; then
      # Without it the portal hands Screenshot to another desktop's backend:
      # no capture at all.
      say "this Sway session sets no XDG_CURRENT_DESKTOP, so the portal does not use the wlroots backend"
      say "for screenshots but the installed $elsewhere."
      say "add this line to ~/.config/sway/config, then log out and in again:"
      say "  exec dbus-update-activation-environment --systemd WAYLAND_DISPLAY XDG_CURRENT_DESKTOP=sway"
    fi
    ;;
esac

if ((${#missing[@]} == 0)) || [[ "$dry_run" == 1 ]]; then exit 0; fi
say "screen capture on ${desktop:-Sway} needs ${missing[*]}; installing"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
  say "installing failed: install ${missing[*]} yourself (apt-get install ${missing[*]}), then log in again"
say "the portal backend starts with the next login (or: systemctl --user restart xdg-desktop-portal)"
