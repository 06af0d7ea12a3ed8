# Sourced by tests/with-test-env: a private PipeWire daemon and session
# manager in the test runtime directory, for the capture tests' producer
# streams. Skipped quietly when PipeWire is not installed.
if command -v pipewire >/dev/null && command -v wireplumber >/dev/null; then
  mkdir -p "$workdir/pw-config" "$workdir/pw-state"
  (
    export XDG_CONFIG_HOME="$workdir/pw-config" XDG_STATE_HOME="$workdir/pw-state"
    exec pipewire >"$workdir/pipewire.log" 2>&1 </dev/null
  ) &
  pids+=($!)
  for _ in $(seq 1 100); do
    [[ -S "$XDG_RUNTIME_DIR/pipewire-0" ]] && break
    sleep 0.05
  done
  (
    export XDG_CONFIG_HOME="$workdir/pw-config" XDG_STATE_HOME="$workdir/pw-state"
    exec wireplumber >"$workdir/wireplumber.log" 2>&1 </dev/null
  ) &
  pids+=($!)
  export KORVANE_TEST_PIPEWIRE=1
fi
