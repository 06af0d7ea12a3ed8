"""A small W3C WebDriver client for WebKitWebDriver, on the standard library.

Starts the driver on a free port; a session launches the program given as
the browser binary (the driver passes its own environment on to it).
"""

import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error
        self.message = message


def hang_limit(seconds=60.0):
    """An overall limit that only catches a hang, scaled by KORVANE_TEST_TIMEOUT_FACTOR (a busy CI machine)."""
    try:
        factor = float(os.environ.get("KORVANE_TEST_TIMEOUT_FACTOR", "1"))
    except ValueError:
        factor = 1.0
    return seconds * (factor if factor > 0 else 1.0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """One WebKitWebDriver process."""

    def __init__(self, env=None, log_path=None):
        self.port = free_port()
        self.log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"],
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=self.log,
            stderr=subprocess.STDOUT,
        )
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + hang_limit()
        while True:
            try:
                self.request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.05)

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json; charset=utf-8")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            value = payload.get("value", {})
            raise WebDriverError(e.code, value.get("error"), value.get("message")) from None
        return payload.get("value")

    def session(self, binary, args=(), timeout=60):
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": binary, "args": list(args)},
                    "unhandledPromptBehavior": "ignore",
                }
            }
        }
        value = self.request("POST", "/session", caps, timeout=timeout)
        return Session(self, value["sessionId"])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.log is not subprocess.DEVNULL:
            self.log.close()


class Session:
    def __init__(self, driver, sid):
        self.driver = driver
        self.sid = sid

    def _r(self, method, path, body=None, timeout=60):
        return self.driver.request(method, f"/session/{self.sid}{path}", body, timeout)

    def execute(self, script, *args):
        return self._r("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=None):
        """`script` ends by calling arguments[arguments.length - 1](value)."""
        timeout = hang_limit() if timeout is None else timeout
        return self._r("POST", "/execute/async", {"script": script, "args": list(args)}, timeout + 5)

    def call(self, expression, *args, timeout=None):
        """Awaits a promise-valued expression in the page; returns
        {"ok": value} or {"err": reason} (reasons are passed through as given)."""
        script = (
            "const done = arguments[arguments.length - 1];"
            "const args = Array.prototype.slice.call(arguments, 0, -1);"
            "Promise.resolve().then(() => (" + expression + ")).then("
            "  (v) => done({ok: v === undefined ? null : v}),"
            "  (e) => done({err: (typeof e === 'string') ? e : {notString: String(e)}}));"
        )
        return self.execute_async(script, *args, timeout=timeout)

    def set_timeouts(self, script_ms):
        self._r("POST", "/timeouts", {"script": script_ms})

    def title(self):
        return self._r("GET", "/title")

    def url(self):
        return self._r("GET", "/url")

    def navigate(self, url):
        return self._r("POST", "/url", {"url": url})

    def window_rect(self):
        return self._r("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self._r("POST", "/window/rect", rect)

    def screenshot_png(self):
        import base64

        return base64.b64decode(self._r("GET", "/screenshot"))

    def alert_text(self):
        return self._r("GET", "/alert/text")

    def close(self):
        try:
            self.driver.request("DELETE", f"/session/{self.sid}", timeout=20)
        except (WebDriverError, urllib.error.URLError, ConnectionError, TimeoutError):
            pass
