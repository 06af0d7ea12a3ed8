"""A fresh clone of the repository: scripts/run.sh installs, builds and opens
the window. Builds everything needed by korvane from nothing (many minutes),
so it runs only with KORVANE_FRESH_CLONE_TEST=1."""

import os
import subprocess
import tempfile
import unittest

import harness

ROOT = os.path.abspath(os.path.join(harness.HERE, "../../../.."))


@unittest.skipUnless(os.environ.get("KORVANE_FRESH_CLONE_TEST") == "1", "set KORVANE_FRESH_CLONE_TEST=1 to run")
@unittest.skipUnless(harness.have_display(), "needs a display (tests/with-test-env)")
class FreshClone(unittest.TestCase):
    def test_run_script_builds_and_opens_the_window(self):
        sandbox = harness.Sandbox()
        clone = tempfile.mkdtemp(prefix="korvane-clone-")
        proc = None
        log = None
        try:
            subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", ROOT, clone], check=True)
            log = open(os.path.join(clone, "run.log"), "wb")
            env = sandbox.env()
            env.pop("QV_TEST_UINPUT_LOG", None)
            proc = subprocess.Popen([os.path.join(clone, "scripts/run.sh")], env=env, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT)
            # run.sh ends by exec'ing the program, so the window belongs to this pid.
            wins = harness.wait_until(lambda: proc.poll() is None and harness.windows_of(proc.pid), 1800, 1.0)
            if not wins:
                log.flush()
                with open(os.path.join(clone, "run.log"), "rb") as f:
                    tail = f.read()[-4000:].decode(errors="replace")
                self.fail(f"no window (exit {proc.poll()}):\n{tail}")
            self.assertEqual(harness.geometry(wins[0])[2:], (1280, 800))
            harness.close_window(wins[0])
            self.assertEqual(proc.wait(timeout=harness.hang_limit()), 0)
            # A newcomer reads a warning of the build as a failure: there is none.
            log.flush()
            with open(os.path.join(clone, "run.log"), "rb") as f:
                built = f.read().decode(errors="replace")
            warnings = [line for line in built.splitlines() if "warning:" in line or line.startswith("(!)")]
            self.assertEqual(warnings, [])
        finally:
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
            if log:
                log.close()
            sandbox.close()
            subprocess.run(["rm", "-rf", clone])


if __name__ == "__main__":
    unittest.main(verbosity=2)
