#!/usr/bin/env bash
# Runs the set-up step against a temporary root with sudo, usermod, groupadd,
# udevadm and modprobe replaced by recorders on PATH: what it writes, what it
# asks root for, and that a second run changes nothing.
set -euo pipefail
step="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fails=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; fails=$((fails + 1)); fi
}

mkdir -p "$work/bin"
for tool in sudo usermod groupadd udevadm modprobe; do
  cat >"$work/bin/$tool" <<TOOL
#!/usr/bin/env bash
echo "$tool \$*" >>"$work/calls"
TOOL
  chmod +x "$work/bin/$tool"
done
# sudo runs the command; usermod adds the user to the root's group file.
cat >>"$work/bin/sudo" <<'TOOL'
exec "$@"
TOOL
cat >>"$work/bin/usermod" <<'TOOL'
sed -i "s/^input:\([^:]*\):\([^:]*\):\(.*\)$/input:\1:\2:\3,${3}/; s/^input:\([^:]*\):\([^:]*\):,/input:\1:\2:/" "$KORVANE_SETUP_ROOT/etc/group"
TOOL

run() {  # run ROOT -> output in $work/out
  env PATH="$work/bin:$PATH" KORVANE_SETUP_ROOT="$1" KORVANE_SETUP_USER=anna KORVANE_SETUP_UID=1000 \
    bash "$step" >"$work/out" 2>&1
}
count() { grep -c "$1" "$work/calls" 2>/dev/null || true; }

# A desktop machine: the devices exist, anna is not in the group input yet.
desk="$work/desk"
mkdir -p "$desk/dev/input" "$desk/etc"
touch "$desk/dev/uinput" "$desk/dev/input/event0"
printf 'root:x:0:\ninput:x:995:\nanna:x:1000:\n' >"$desk/etc/group"
run "$desk"
rule="$desk/etc/udev/rules.d/70-korvane-uinput.rules"
check "the rule gives the group input read/write on uinput" \
  test "$(cat "$rule")" = 'KERNEL=="uinput", GROUP="input", MODE="0660"'
check "the module is loaded at boot" test "$(cat "$desk/etc/modules-load.d/korvane-uinput.conf")" = "uinput"
check "anna is added to the group input once" test "$(count '^usermod -aG input anna$')" = 1
check "every change goes through sudo" test "$(count '^sudo ')" -ge 5
check "the output names the rule file" grep -q "writing $rule" "$work/out"
check "the output says to log in again" grep -q "log out and in again" "$work/out"
check "the udev rules are reloaded" test "$(count '^udevadm control --reload-rules$')" = 1
check "no modprobe while /dev/uinput exists" test "$(count '^modprobe')" = 0
check "the group file now lists anna" grep -q '^input:x:995:anna$' "$desk/etc/group"

# Second run: nothing to do, nothing asked for.
before="$(cat "$work/calls")"
stamp="$(stat -c %Y.%i "$rule")"
run "$desk"
check "a second run asks root for nothing" test "$(cat "$work/calls")" = "$before"
check "a second run leaves the rule file alone" test "$(stat -c %Y.%i "$rule")" = "$stamp"
check "a second run says nothing changed" grep -q "device access already set up, nothing changed" "$work/out"
check "a second run gives no log-in hint" bash -c "! grep -q 'log out' '$work/out'"

# No uinput module loaded and no group input at all.
bare="$work/bare"
mkdir -p "$bare/dev/input" "$bare/etc"
printf 'root:x:0:\n' >"$bare/etc/group"
: >"$work/calls"
run "$bare"
check "the module is loaded now" test "$(count '^modprobe uinput$')" = 1
check "the group input is created" test "$(count '^groupadd --system input$')" = 1

# A container: no device nodes at all.
box="$work/box"
mkdir -p "$box/etc"
: >"$work/calls"
run "$box"
check "a container is named plainly" grep -q "neither /dev/uinput nor /dev/input (a container?)" "$work/out"
check "a container is told which desktops click without devices" grep -q "only GNOME and KDE Plasma" "$work/out"
check "a container gets no files" test -z "$(find "$box/etc" -mindepth 1)"
check "a container asks root for nothing" test ! -s "$work/calls"

exit $((fails > 0))
