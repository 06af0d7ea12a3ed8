#!/usr/bin/python3
"""bench-image-bomb: a sample that is small on disk and huge decoded, on the
real program.

A 30000 x 30000 grey PNG (about 0.9 MB) is an anchor's only sample. A run of
`loop { try { find("bomb"); } catch (e) {} }` looks for it again and again;
after a few seconds the page's Stop (stop_script) ends the run. Printed: the
program's peak resident memory before the run and at its end (VmHWM), how
long the Stop took to end the run, and how many find() calls ended meanwhile.
Measured on 8 shared cores: a decode of the whole picture took 7.9 GiB and
the Stop 36 s; refused from its header, 219 MiB and 0.02-0.07 s.

Run inside tests/with-test-env (a display and a bus):
  bench-image-bomb --korvane BIN [--run-seconds N]
"""

import argparse
import os
import sys
import time
import struct
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../app/shell/tests/e2e"))
import harness  # noqa: E402

SIDE = 30000


def write_bomb(path):
    """A grey 8-bit PNG of SIDE x SIDE black pixels, compressed row by row."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    z = zlib.compressobj(9)
    row = bytes(SIDE + 1)
    parts = [z.compress(row) for _ in range(SIDE)]
    parts.append(z.flush())
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", SIDE, SIDE, 8, 0, 0, 0, 0)))
        f.write(chunk(b"IDAT", b"".join(parts)))
        f.write(chunk(b"IEND", b""))


def vm_hwm_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--run-seconds", type=float, default=5.0)
    args = ap.parse_args()
    os.environ["KORVANE_E2E_APP"] = args.korvane
    sandbox = harness.Sandbox()
    try:
        with sandbox.session() as s:

            def invoke(cmd, a=None, timeout=60):
                r = s.call("window.__KORVANE__.invoke(arguments[0], arguments[1])", cmd, a or {}, timeout=timeout)
                if "ok" not in r:
                    raise RuntimeError(f"{cmd}: {r}")
                return r["ok"]

            pid = harness.program_pid(s)
            root = os.path.join(sandbox.dir, "bomb-projekt")
            invoke("create_project", {"path": root, "name": "bomb"})
            os.makedirs(os.path.join(root, "anchors", "bomb"), exist_ok=True)
            sample = os.path.join(root, "anchors", "bomb", "sample_0.png")
            write_bomb(sample)
            invoke(
                "save_anchor",
                {
                    "anchor": {
                        "name": "bomb",
                        "samples": [{"path": "bomb/sample_0.png", "click_offset": {"frac_x": 0.5, "frac_y": 0.5}}],
                        "search_region": None,
                        "threshold": 0.85,
                        "strategies": ["GrayscaleNcc"],
                        "prefilter": False,
                    }
                },
            )
            seq = max([l["seq"] for l in invoke("get_log_lines", {"since": 0})] or [0])
            before = vm_hwm_mib(pid)
            invoke("run_script", {"script": 'loop { try { find("bomb"); } catch (e) { } }'})
            harness.wait_until(lambda: invoke("get_script_run")["active"], 30, 0.05)
            time.sleep(args.run_seconds)
            t0 = time.monotonic()
            invoke("stop_script")
            ended = harness.wait_until(lambda: not invoke("get_script_run")["active"], 600, 0.02)
            stop_s = time.monotonic() - t0
            peak = vm_hwm_mib(pid)
            lines = invoke("get_log_lines", {"since": seq})
            finds = sum(1 for l in lines if l["message"].startswith("asset load failed"))
            reason = next((l["message"] for l in lines if l["message"].startswith("asset load failed")), "")
            print(f"sample: {os.path.getsize(sample)} bytes on disk, {SIDE} x {SIDE} pixels")
            print(f"peak RSS before the run: {before:.0f} MiB, at its end: {peak:.0f} MiB")
            print(f"Stop ended the run: {'yes' if ended else 'NO'} after {stop_s:.2f} s")
            print(f"find() calls whose sample failed to load in {args.run_seconds:.0f} s of running: {finds}"
                  " (the log ring keeps the last 1000 lines)")
            if reason:
                print(f"first load failure: {reason[:300]}")
    finally:
        sandbox.close()


if __name__ == "__main__":
    main()
