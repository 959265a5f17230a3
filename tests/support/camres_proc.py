"""Running the real programs from a test: a private runtime directory, the
daemons started in it (each awaited on its ready line, read as it writes)
and the environment every program of the test runs with.

A script imports it by adding this directory to sys.path from its own place:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
"""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

# Generous bounds: sanitizer builds on a loaded machine are slow. Every wait
# ends on an event (a line, an exit) well before these unless something is
# broken.
READY_TIMEOUT = 60
RUN_TIMEOUT = 60

MANAGER = "hwservicemanager"
SERVICE = "vendor.tavro.hardware.camera.camResource@1.6-service"

# Settings of the caller's shell that would change what the programs write.
TRACE_SETTINGS = ("CAMRES_TRACE_DIR", "CAMRES_TRACE_FILE", "CAMRES_TRACE_TAGS")


def private_env(runtime_dir, lib, drop=()):
    """The caller's environment pointed at `runtime_dir` and the passthrough
    libraries in `lib`, without trace settings and the names in `drop`."""
    env = dict(os.environ)
    for var in (*TRACE_SETTINGS, *drop):
        env.pop(var, None)
    env["CAMRES_RUNTIME_DIR"] = runtime_dir
    env["CAMRES_PASSTHROUGH_PATH"] = lib
    return env


def has_sanitizer_report(text):
    return "Sanitizer" in text or "runtime error:" in text


class Daemon:
    """A background process whose output we read; started, awaited on a line."""

    def __init__(self, name, argv, env, stop_timeout=RUN_TIMEOUT):
        self.name = name
        self.stop_timeout = stop_timeout
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = b""

    def wait_for(self, needle, timeout=READY_TIMEOUT):
        deadline = time.monotonic() + timeout
        while needle.encode() not in self.output:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.name}: no {needle!r} within {timeout}s; output:\n{self.text()}")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError(f"{self.name} exited ({self.proc.wait()}) before {needle!r}:\n{self.text()}")
                self.output += chunk

    def text(self):
        return self.output.decode(errors="replace")

    def stop(self):
        if self.proc.stdout.closed:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=self.stop_timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        rest = self.proc.stdout.read()
        if rest:
            self.output += rest
        self.proc.stdout.close()


class PrivateSystem:
    """A fresh runtime directory and the daemons started in it, stopped in
    the reverse order on close. A subclass starts its daemons in populate();
    when that fails, what it started is stopped before the failure goes on."""

    def __init__(self, bin_dir, prefix, stop_timeout=RUN_TIMEOUT):
        self.bin = bin_dir
        self.stop_timeout = stop_timeout
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.daemons = []
        try:
            self.populate()
        except BaseException:
            self.close()
            raise

    def populate(self):
        pass

    def start(self, name, argv, ready, env):
        d = Daemon(name, argv, env, self.stop_timeout)
        self.daemons.append(d)
        d.wait_for(ready)
        return d

    def start_manager(self, env, name=MANAGER):
        return self.start(name, [os.path.join(self.bin, MANAGER), "--ready-fd", "1"], "ready", env)

    def start_service(self, instance, env, binary=None):
        return self.start(f"service {instance}", [binary or os.path.join(self.bin, SERVICE), instance], "ready pid=",
                          env)

    def close(self):
        for d in reversed(self.daemons):
            d.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def sanitizer_reports(self):
        return [d.name for d in self.daemons if has_sanitizer_report(d.text())]

    def assert_no_sanitizer_reports(self):
        reports = self.sanitizer_reports()
        if reports:
            raise AssertionError("sanitizer reports in " + ", ".join(reports) + ":\n" +
                                 "\n".join(d.text() for d in self.daemons))
