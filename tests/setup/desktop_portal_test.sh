#!/usr/bin/env bash
# The portal script's choice per desktop, from its dry run in a clean
# environment: the packages each desktop's portal needs, the Sway mend where
# XDG_CURRENT_DESKTOP is missing, the X11 explanation also for startx.
set -euo pipefail
script="$1"
work="$(mktemp -d)"
sway_pid=""
cleanup() {
  if [[ -n "$sway_pid" ]]; then kill "$sway_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fails=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; sed 's/^/  | /' "$work/out"; fails=$((fails + 1)); fi
}
# No systemd user manager here: the session's environment is what is given.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/systemctl"
chmod +x "$work/bin/systemctl"
dry() {  # dry VAR=VALUE... -> output in $work/out
  env -i PATH="$work/bin:$PATH" HOME="$work" "$@" bash "$script" --dry-run >"$work/out" 2>&1
}
# Portal folders as the backends' packages fill them (their Interfaces
# lines, shortened to what the choice reads).
portals() {  # portals NAME FILE... -> $work/portals-NAME
  local dir="$work/portals-$1" f
  mkdir -p "$dir"
  shift
  for f in "$@"; do
    case "$f" in
      gnome-shell) printf '[portal]\nDBusName=org.gnome.Shell.Portal\nInterfaces=org.freedesktop.impl.portal.Access\nUseIn=gnome\n' ;;
      gnome) printf '[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gnome\nInterfaces=org.freedesktop.impl.portal.Account;org.freedesktop.impl.portal.Screenshot;org.freedesktop.impl.portal.ScreenCast;\nUseIn=gnome\n' ;;
      gtk) printf '[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gtk\nInterfaces=org.freedesktop.impl.portal.FileChooser;org.freedesktop.impl.portal.Access;org.freedesktop.impl.portal.Settings;\nUseIn=gnome\n' ;;
      kde) printf '[portal]\nDBusName=org.freedesktop.impl.portal.desktop.kde\nInterfaces=org.freedesktop.impl.portal.Access;org.freedesktop.impl.portal.Screenshot;\nUseIn=KDE\n' ;;
      wlr) printf '[portal]\nDBusName=org.freedesktop.impl.portal.desktop.wlr\nInterfaces=org.freedesktop.impl.portal.Screenshot;org.freedesktop.impl.portal.ScreenCast;\nUseIn=wlroots;sway;Wayfire;river;phosh;Hyprland;\n' ;;
      xapp) printf '[portal]\nDBusName=org.freedesktop.impl.portal.desktop.xapp\nInterfaces=org.freedesktop.impl.portal.Screenshot;org.freedesktop.impl.portal.Inhibit;\nUseIn=X-Cinnamon\n' ;;
    esac >"$dir/$f.portal"
  done
  echo "$dir"
}
with_gnome="$(portals gnome gnome-shell gnome gtk wlr)"
wlr_gtk="$(portals wlr-gtk gtk wlr)"
with_kde="$(portals kde kde wlr)"
with_xapp="$(portals xapp gtk wlr xapp)"
no_backend="$(portals none)"
mend='exec dbus-update-activation-environment --systemd WAYLAND_DISPLAY XDG_CURRENT_DESKTOP=sway'
wlroots="xdg-desktop-portal xdg-desktop-portal-wlr xdg-desktop-portal-gtk grim"

# case | environment | desktop | packages | mend shown (yes/no)
cases=(
  "GNOME Wayland|XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-0|gnome|xdg-desktop-portal xdg-desktop-portal-gnome|no"
  "GNOME on Ubuntu's name|XDG_CURRENT_DESKTOP=ubuntu:GNOME XDG_SESSION_TYPE=x11 DISPLAY=:0|gnome|xdg-desktop-portal xdg-desktop-portal-gnome|no"
  "KDE Plasma|XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-0|kde|xdg-desktop-portal xdg-desktop-portal-kde|no"
  "Sway with XDG_CURRENT_DESKTOP|XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-1 SWAYSOCK=/run/user/1000/sway-ipc.sock|wlroots|$wlroots|no"
  "Sway 1.7 as started, GNOME's backend installed|WAYLAND_DISPLAY=wayland-1 SWAYSOCK=/run/user/1000/sway-ipc.sock XDG_SESSION_TYPE=tty XDG_DESKTOP_PORTAL_DIR=$with_gnome|wlroots|$wlroots|yes"
  "Sway 1.7 as started, KDE's backend installed|WAYLAND_DISPLAY=wayland-1 SWAYSOCK=/run/user/1000/sway-ipc.sock XDG_DESKTOP_PORTAL_DIR=$with_kde|wlroots|$wlroots|yes"
  "Sway 1.7 as started, only -wlr and -gtk (wlr answers)|WAYLAND_DISPLAY=wayland-1 SWAYSOCK=/run/user/1000/sway-ipc.sock XDG_SESSION_TYPE=tty XDG_DESKTOP_PORTAL_DIR=$wlr_gtk|wlroots|$wlroots|no"
  "Sway 1.7 as started, a backend after wlr.portal (xapp)|WAYLAND_DISPLAY=wayland-1 SWAYSOCK=/run/user/1000/sway-ipc.sock XDG_DESKTOP_PORTAL_DIR=$with_xapp|wlroots|$wlroots|no"
  "Sway 1.7 as started, no backend yet (-wlr is installed)|WAYLAND_DISPLAY=wayland-1 SWAYSOCK=/run/user/1000/sway-ipc.sock XDG_DESKTOP_PORTAL_DIR=$no_backend|wlroots|$wlroots|no"
  "Wayfire|XDG_CURRENT_DESKTOP=Wayfire WAYLAND_DISPLAY=wayland-1|wlroots|$wlroots|no"
  "openbox (x11)|XDG_SESSION_TYPE=x11 DISPLAY=:0|x11|-|no"
  "XFCE|XDG_CURRENT_DESKTOP=XFCE XDG_SESSION_TYPE=x11 DISPLAY=:0|x11|-|no"
  "startx (tty with DISPLAY)|XDG_SESSION_TYPE=tty DISPLAY=:0|x11|-|no"
  "nothing known|XDG_SESSION_TYPE=tty|unknown|-|no"
  "Wayland, no Sway, no desktop named|XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-0 DISPLAY=:0|unknown|-|no"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name envs want_kind want_packages want_mend <<<"$row"
  read -ra vars <<<"$envs"
  dry "${vars[@]}"
  [[ "$want_packages" == - ]] && want_packages=""
  check "$name: desktop $want_kind" grep -qx "desktop: $want_kind" "$work/out"
  check "$name: packages '$want_packages'" grep -qx "packages: $want_packages" "$work/out"
  if [[ "$want_mend" == yes ]]; then
    check "$name: says the Sway config line" grep -qF "$mend" "$work/out"
  else
    check "$name: no Sway config line" bash -c "! grep -qF 'dbus-update-activation-environment' '$work/out'"
  fi
  if [[ "$want_kind" == unknown ]]; then
    # Only what is unset is said to be.
    for var in XDG_CURRENT_DESKTOP WAYLAND_DISPLAY DISPLAY; do
      if [[ " $envs" == *" $var="* ]]; then
        check "$name: $var is not said to be unset" bash -c "! grep -qE '(^|[ (])$var(,| and| not set)' '$work/out'"
      fi
    done
    if [[ " $envs" == *" WAYLAND_DISPLAY="* ]]; then
      check "$name: says XDG_CURRENT_DESKTOP is missing" grep -q "sets no XDG_CURRENT_DESKTOP" "$work/out"
    fi
  fi
  if [[ "$want_kind" == x11 ]]; then
    check "$name: says there is no Screenshot portal" grep -q "has no Screenshot portal" "$work/out"
  fi
done

# Sway found by its process when only WAYLAND_DISPLAY is set: a process of
# this user named sway.
cp "$(command -v sleep)" "$work/bin/sway"
"$work/bin/sway" 300 &
sway_pid=$!
dry WAYLAND_DISPLAY=wayland-1 XDG_SESSION_TYPE=wayland XDG_DESKTOP_PORTAL_DIR="$with_gnome"
check "WAYLAND_DISPLAY and a sway process: wlroots" grep -qx "desktop: wlroots" "$work/out"
check "WAYLAND_DISPLAY and a sway process: the mend" grep -qF "$mend" "$work/out"
kill "$sway_pid"
wait "$sway_pid" 2>/dev/null || true
sway_pid=""
dry WAYLAND_DISPLAY=wayland-1 XDG_SESSION_TYPE=wayland
check "WAYLAND_DISPLAY without sway: not taken for Sway" grep -qx "desktop: unknown" "$work/out"

# Where systemd's user environment already has the desktop (the mend is in
# place), it is not asked for again.
printf '#!/bin/sh\necho XDG_CURRENT_DESKTOP=sway\n' >"$work/bin/systemctl"
dry WAYLAND_DISPLAY=wayland-1 SWAYSOCK=/run/user/1000/sway-ipc.sock XDG_DESKTOP_PORTAL_DIR="$with_gnome"
check "mend in place: wlroots" grep -qx "desktop: wlroots" "$work/out"
check "mend in place: not said again" bash -c "! grep -qF 'dbus-update-activation-environment' '$work/out'"

# The dry run installs nothing, whatever is missing.
check "the dry run never calls apt" bash -c "! grep -q 'installing' '$work/out'"

if ((fails)); then
  echo "$fails check(s) failed"
  exit 1
fi
echo "all checks passed"
