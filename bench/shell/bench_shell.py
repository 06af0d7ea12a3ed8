#!/usr/bin/python3
"""bench-shell: the window shell's costs, measured in one run.

1. Start-up: from process start to the page's first command answered
   (median of 5 starts), for korvane and for the shell with a stand-in core.
2. Round trip: invoke('get_config') from the page through the bridge
   (median of 200), beside the same command called directly in C++.
3. A long argument from the page: rename_anchor with a 1 MB and a 10 MB
   new name (refused as too long) and an unknown command carrying the same
   text; time per MB at 10 MB against 1 MB (about 1 when linear).

Run inside tests/with-test-env (a display and a bus):
  bench-shell --korvane BIN --test-app BIN --direct BIN
"""

import argparse
import os
import select
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../app/shell/tests/e2e"))
import harness  # noqa: E402


def first_answer_ms(binary, sandbox, runs=5, limit=20.0):
    """Median ms from spawn to the shell's trace of the first answered command."""
    times = []
    for _ in range(runs):
        env = sandbox.env(QV_SHELL_TRACE_STARTUP="1")
        t0 = time.monotonic_ns()
        proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        found = None
        deadline = time.monotonic() + limit
        buf = b""
        try:
            while found is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                ready, _, _ = select.select([proc.stderr], [], [], left)
                if not ready:
                    break
                chunk = os.read(proc.stderr.fileno(), 65536)
                if not chunk:
                    break
                buf += chunk
                for line in buf.decode(errors="replace").splitlines():
                    if line.startswith("korvane-trace first-answer monotonic_ns="):
                        found = int(line.split("=")[1])
        finally:
            proc.kill()
            proc.wait()
            proc.stderr.close()
        if found is None:
            return None
        times.append((found - t0) / 1e6)
    return statistics.median(times)


def page_round_trip_us(binary, sandbox, n=200):
    with sandbox.session() as s:
        result = s.execute_async(
            """
            const done = arguments[arguments.length - 1];
            const n = arguments[0];
            (async () => {
              const K = window.__KORVANE__;
              for (let i = 0; i < 20; i++) await K.invoke('get_config');
              // The page's clock ticks in whole milliseconds: time batches of
              // ten sequential calls and take the per-call figure of each.
              const each = [];
              const start = performance.now();
              for (let b = 0; b < n / 10; b++) {
                const t0 = performance.now();
                for (let i = 0; i < 10; i++) await K.invoke('get_config');
                each.push((performance.now() - t0) / 10);
              }
              return {each, total: performance.now() - start};
            })().then(done, (e) => done({error: String(e)}));
            """,
            n,
            timeout=120,
        )
    if "error" in result:
        raise RuntimeError(result["error"])
    return statistics.median(result["each"]) * 1000.0, result["total"] * 1000.0 / n


LONG_ARGUMENT_CASES = (
    ("rename_anchor newName", "rename_anchor", "{oldName: 'a', newName: big}"),
    ("unknown command", "no_such_command", "{text: big}"),
)


def long_argument_ms_per_mb(sandbox, sizes=(1, 10), runs=3):
    """{case: {mb: best ms per MB of `runs` calls}} from the page."""
    out = {}
    with sandbox.session() as s:
        s.set_timeouts(300000)
        for label, cmd, args in LONG_ARGUMENT_CASES:
            out[label] = {}
            for mb in sizes:
                best = None
                for _ in range(runs):
                    r = s.execute_async(
                        f"""
                        const done = arguments[arguments.length - 1];
                        const big = 'n'.repeat({mb} * 1048576);
                        const t0 = performance.now();
                        window.__KORVANE__.invoke('{cmd}', {args}).then(
                          () => done({{ms: performance.now() - t0}}), () => done({{ms: performance.now() - t0}}));
                        """,
                        timeout=300,
                    )
                    best = r["ms"] if best is None else min(best, r["ms"])
                out[label][mb] = best / mb
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korvane", required=True)
    parser.add_argument("--test-app", required=True)
    parser.add_argument("--direct", required=True)
    args = parser.parse_args()
    if not harness.have_display():
        print("bench-shell: needs a display and WebKitWebDriver (run inside tests/with-test-env)", file=sys.stderr)
        return 2

    sandbox = harness.Sandbox()
    try:
        os.environ["KORVANE_E2E_APP"] = args.korvane
        direct_ns = int(subprocess.run([args.direct], capture_output=True, text=True, check=True).stdout.strip())
        median_us, mean_us = page_round_trip_us(args.korvane, sandbox)
        start_korvane = first_answer_ms(args.korvane, sandbox)
        start_shell = first_answer_ms(args.test_app, sandbox)
        long_args = long_argument_ms_per_mb(sandbox)
        load = os.getloadavg()[0]
    finally:
        sandbox.close()

    direct_us = direct_ns / 1000.0
    print(f"bench-shell (one run, this machine; load average {load:.1f} on {os.cpu_count()} cores)")
    print(f"  get_config direct in C++ (median of 200)      {direct_us:10.1f} us   = 1.0")
    print(f"  get_config from the page (200 calls, median")
    print(f"    of 20 batches of 10)                        {median_us:10.1f} us   = {median_us / direct_us:.0f}x direct")
    print(f"  get_config from the page (mean of 200)        {mean_us:10.1f} us   = {mean_us / direct_us:.0f}x direct")
    if start_korvane is None:
        print("  korvane: process start -> first answer         (the page made no call within 20 s)")
    else:
        print(f"  korvane: process start -> first answer (med 5) {start_korvane:9.0f} ms")
    if start_shell is not None:
        print(f"  shell + stand-in core: start -> first answer   {start_shell:9.0f} ms")
        if start_korvane:
            print(f"  korvane / shell with stand-in core: {start_korvane / start_shell:.2f}")
    for label, per_mb in long_args.items():
        print(f"  {label} from the page: {per_mb[1]:6.0f} ms/MB at 1 MB, {per_mb[10]:6.0f} ms/MB at 10 MB"
              f"   ratio {per_mb[10] / per_mb[1]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
