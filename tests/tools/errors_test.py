#!/usr/bin/env python3
"""What a user sees when something is wrong: for each class of problem, each
tool's message names the path and the cause and says what to do (checked on
its key parts), and each tool exits with its documented code. One table;
every row sets up one problem in a private runtime directory, runs one
program as a user would, and checks its exit code and its output.

usage: errors_test.py BIN_DIR LIB_DIR
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field
from typing import Callable, List, Optional

BIN = LIB = None
DESCRIPTOR = "vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService"
IMPL = "vendor.tavro.hardware.camera.camResource@1.6-impl.so"
RUN_TIMEOUT = 60
# Short enough to keep the suite quick, long enough for one "waiting" line.
WAIT_MS = "1500"

# Documented exit codes.
LSHAL_NO_MANAGER, LSHAL_RUNTIME_DIR, LSHAL_CANNOT_LOAD = 3, 6, 7
MANAGER_CANNOT_SERVE, MANAGER_USAGE = 1, 2
SERVICE_FAILED, SERVICE_USAGE = 1, 2
CLIENT_NOT_FOUND = 3


class Context:
    """One row's private system: a runtime directory (`run`, not created
    unless a row does), a scratch directory and the programs it started."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="camres-errors.")
        self.run = os.path.join(self.scratch, "run")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("CAMRES_")}
        self.env.update(CAMRES_RUNTIME_DIR=self.run, CAMRES_PASSTHROUGH_PATH=LIB, CAMRES_SERVICE_WAIT_MS=WAIT_MS)
        self.daemons = []
        self.uid = os.geteuid()

    def private_dir(self):
        os.mkdir(self.run, 0o700)

    def start(self, argv, ready):
        p = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.daemons.append(p)
        p.seen = ""  # what it wrote up to its ready line
        for line in p.stdout:
            p.seen += line
            if ready in line:
                return p
        seen = p.seen
        raise AssertionError(f"{argv[0]} ended before {ready!r}:\n{seen}")

    def start_manager(self):
        return self.start([prog("hwservicemanager"), "--ready-fd", "1"], "ready")

    def start_service(self, instance="default"):
        return self.start([prog("vendor.tavro.hardware.camera.camResource@1.6-service"), instance], "ready pid=")

    def close(self):
        for p in self.daemons:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            p.stdout.close()
        shutil.rmtree(self.scratch, ignore_errors=True)


def prog(name):
    return os.path.join(BIN, name)


# --- the problems --------------------------------------------------------------

def private_runtime_dir(ctx):
    ctx.private_dir()


def runtime_path_is_a_file(ctx):
    open(ctx.run, "w").close()


def runtime_parent_missing(ctx):
    ctx.run = os.path.join(ctx.scratch, "no", "such")
    ctx.env["CAMRES_RUNTIME_DIR"] = ctx.run


def runtime_dir_open_to_others(ctx):
    os.mkdir(ctx.run)
    os.chmod(ctx.run, 0o755)


def runtime_dir_of_another_user(ctx):
    if ctx.uid == 0:
        os.mkdir(ctx.run, 0o700)
        os.chown(ctx.run, 65534, 65534)
        ctx.owner = 65534
    else:
        ctx.run = "/"  # exists, root's
        ctx.env["CAMRES_RUNTIME_DIR"] = ctx.run
        ctx.owner = 0


def manager_left_a_socket(ctx):
    ctx.private_dir()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.bind(os.path.join(ctx.run, "hwservicemanager"))
    s.close()  # the file stays, nobody listens: as after a kill -9


def manager_socket_not_ours(ctx):
    if ctx.uid == 0:
        raise unittest.SkipTest("root opens any socket")
    ctx.private_dir()
    ctx.start_manager()
    os.chmod(os.path.join(ctx.run, "hwservicemanager"), 0)


def manager_running(ctx):
    ctx.private_dir()
    ctx.start_manager()


def until_unregistered(ctx, instance):
    """Returns once the manager has dropped `instance` (it does so on the
    death notice; until then the lister still finds it)."""
    for _ in range(RUN_TIMEOUT * 20):
        p = subprocess.run([prog("camres-lshal"), "ping", instance], env=ctx.env, capture_output=True, text=True,
                           timeout=RUN_TIMEOUT)
        if p.returncode == 4:  # unknown instance
            return
    raise AssertionError(f"the manager kept the dead service's registration of {instance}")


def service_died(ctx):
    manager_running(ctx)
    service = ctx.start_service("default")
    service.kill()
    service.wait()
    until_unregistered(ctx, "default")


def passthrough_declared(ctx, impl_dir):
    manager_running(ctx)
    with open(os.path.join(ctx.run, "manifest"), "w") as f:
        f.write(f"{DESCRIPTOR}/* passthrough\n")
    ctx.impl_dir = impl_dir(ctx)
    ctx.env["CAMRES_PASSTHROUGH_PATH"] = ctx.impl_dir


def no_impl_anywhere(ctx):
    d = os.path.join(ctx.scratch, "empty")
    os.mkdir(d)
    return d


def impl_without_fetch(ctx):
    d = os.path.join(ctx.scratch, "nofetch")
    os.mkdir(d)
    # A loadable library of the right name that lacks the fetch function.
    shutil.copy(os.path.join(LIB, "liblog.so"), os.path.join(d, IMPL))
    return d


def manifest_with_a_typo(ctx):
    manager_running(ctx)
    ctx.start_service("default")
    with open(os.path.join(ctx.run, "manifest"), "w") as f:
        f.write(f"# ours\n{DESCRIPTOR}/default passthru\n")


def policy_refuses_us(ctx):
    ctx.private_dir()
    policy = os.path.join(ctx.scratch, "policy")
    with open(policy, "w") as f:
        f.write(f"* {ctx.uid + 12345}\n")
    ctx.env["CAMRES_SM_POLICY"] = policy
    ctx.start_manager()


def service_running(ctx):
    manager_running(ctx)
    ctx.start_service("default")


def older_version_declared(ctx):
    service_running(ctx)
    with open(os.path.join(ctx.run, "manifest"), "w") as f:
        f.write(f"# the 1.5 one\n{DESCRIPTOR.replace('@1.6', '@1.5')}/inproc passthrough\n")


def setting(prepare, **settings):
    """`prepare`, then `settings` in the environment (formatted with ctx)."""
    def run(ctx):
        prepare(ctx)
        ctx.env.update({k: v.format(**vars(ctx)) for k, v in settings.items()})
    return run


def unknown_stats_setting(ctx):
    manager_running(ctx)
    ctx.start_service("default")
    ctx.env["CAMRES_CALL_STATS"] = "sometimes"


def unknown_log_level(ctx):
    ctx.private_dir()
    ctx.env["CAMRES_LOG_LEVEL"] = "chatty"


@dataclass
class Row:
    name: str
    prepare: Callable
    argv: List[str]
    code: int
    want: List[str]                       # in stdout+stderr, after .format(ctx)
    never: List[str] = field(default_factory=lambda: ["status -"])  # codes appear by name
    timeout: Optional[float] = None


LSHAL = ["camres-lshal"]
SERVICE = ["vendor.tavro.hardware.camera.camResource@1.6-service"]
CLIENT = ["camres-sample-client"]
MANAGER = ["hwservicemanager"]

START = "start one with `hwservicemanager &` (with CAMRES_RUNTIME_DIR={run})"

ROWS = [
    # The runtime directory.
    Row("path is a file / lister", runtime_path_is_a_file, LSHAL + ["list"], LSHAL_RUNTIME_DIR,
        ["runtime directory {run} exists but is not a directory", "remove it", "CAMRES_RUNTIME_DIR"]),
    Row("path is a file / manager", runtime_path_is_a_file, MANAGER, MANAGER_CANNOT_SERVE,
        # The status of the problem's class, as hidl/TransportDebug.h names it.
        ["cannot serve in {run}", "exists but is not a directory", "remove it", "(NO_INIT)"]),
    Row("path is a file / service", runtime_path_is_a_file, SERVICE, SERVICE_FAILED,
        ["cannot register " + DESCRIPTOR + "/default", "{run} exists but is not a directory"]),
    Row("parent missing / lister", runtime_parent_missing, LSHAL + ["ping", "default"], LSHAL_RUNTIME_DIR,
        ["cannot create runtime directory {run}", "No such file or directory", "its parent directory must exist"]),
    Row("open to others / lister", runtime_dir_open_to_others, LSHAL + ["list"], LSHAL_RUNTIME_DIR,
        ["runtime directory {run} has mode 0755", "chmod 700 {run}"]),
    Row("open to others / manager", runtime_dir_open_to_others, MANAGER, MANAGER_CANNOT_SERVE,
        ["cannot serve in {run}", "has mode 0755", "chmod 700 {run}", "(NO_INIT)"]),
    Row("another user's / lister", runtime_dir_of_another_user, LSHAL + ["list"], LSHAL_RUNTIME_DIR,
        ["runtime directory {run} belongs to uid {owner}", "a private directory of your own"]),
    Row("another user's / client", runtime_dir_of_another_user, CLIENT, CLIENT_NOT_FOUND,
        ["runtime directory {run} belongs to uid {owner}", "not found"]),
    # The manager.
    Row("no manager / lister", private_runtime_dir, LSHAL + ["list"], LSHAL_NO_MANAGER,
        ["no service manager is running for runtime directory {run}", "no socket {run}/hwservicemanager", START]),
    Row("no manager / service waits, then gives up", private_runtime_dir, SERVICE, SERVICE_FAILED,
        ["waiting for the service manager", "cannot register " + DESCRIPTOR + "/default",
         "no service manager is running for runtime directory {run}", START, "CAMRES_SERVICE_WAIT_MS"]),
    Row("no manager / client waits, then gives up", private_runtime_dir, CLIENT, CLIENT_NOT_FOUND,
        ["waiting for the service manager", "cannot look up " + DESCRIPTOR + "/default", START,
         DESCRIPTOR + "/default not found"]),
    Row("manager gone / lister", manager_left_a_socket, LSHAL + ["ping", "default"], LSHAL_NO_MANAGER,
        ["{run}/hwservicemanager is left from one that is gone", START]),
    Row("manager not ours / lister", manager_socket_not_ours, LSHAL + ["list"], LSHAL_RUNTIME_DIR,
        ["permission denied opening {run}/hwservicemanager", "CAMRES_RUNTIME_DIR"]),
    Row("second manager", manager_running, MANAGER, MANAGER_CANNOT_SERVE,
        ["a service manager already serves {run}", "stop it first", "ALREADY_EXISTS"]),
    Row("manager bad option", private_runtime_dir, MANAGER + ["--threads", "many"], MANAGER_USAGE,
        ["--threads wants a positive number, not many", "usage: hwservicemanager"]),
    Row("manager --help", private_runtime_dir, MANAGER + ["--help"], 0, ["usage: hwservicemanager", "Exit codes"]),
    Row("registration refused", policy_refuses_us, SERVICE, SERVICE_FAILED,
        ["refused to register " + DESCRIPTOR + "/default", "may not register", "CAMRES_SM_POLICY"]),
    # The service.
    Row("service died / client waits, saying so", service_died, CLIENT, CLIENT_NOT_FOUND,
        ["waiting for " + DESCRIPTOR + "/default (", "is not registered after", "camres-lshal list"]),
    Row("service --help", private_runtime_dir, SERVICE + ["--help"], 0, ["usage:"]),
    Row("service bad arguments", private_runtime_dir, SERVICE + ["default", "0"], SERVICE_USAGE, ["usage:"]),
    # Passthrough loading.
    Row("no impl / lister", lambda ctx: passthrough_declared(ctx, no_impl_anywhere), LSHAL + ["ping", "inproc"],
        LSHAL_CANNOT_LOAD,
        [DESCRIPTOR + "/inproc is declared passthrough ({run}/manifest:1)", "tried {impl_dir}/" + IMPL,
         "cannot open shared object file", "CAMRES_PASSTHROUGH_PATH"]),
    Row("no impl / client", lambda ctx: passthrough_declared(ctx, no_impl_anywhere),
        CLIENT + ["--passthrough", "inproc"], CLIENT_NOT_FOUND,
        ["cannot load the implementation of " + DESCRIPTOR + "/default", "tried {impl_dir}/" + IMPL,
         "tried {impl_dir}/lib" + IMPL, "CAMRES_PASSTHROUGH_PATH"]),
    Row("impl without fetch / lister", lambda ctx: passthrough_declared(ctx, impl_without_fetch),
        LSHAL + ["call", "inproc", "ping"], LSHAL_CANNOT_LOAD,
        ["{impl_dir}/" + IMPL + ": has no function HIDL_FETCH_IHwCameraResourceService", "extern \"C\""]),
    Row("impl without fetch / service", lambda ctx: passthrough_declared(ctx, impl_without_fetch), SERVICE,
        SERVICE_FAILED,
        ["{impl_dir}/" + IMPL + ": has no function HIDL_FETCH_IHwCameraResourceService",
         "cannot serve " + DESCRIPTOR + "/default: its implementation could not be loaded"]),
    Row("manifest typo", manifest_with_a_typo, CLIENT, 0,
        ["{run}/manifest:2: unknown transport \"passthru\" (hwbinder or passthrough); line ignored"]),
    # A bad value of the statistics' setting is named; the client goes on, counting.
    Row("unknown call statistics setting", unknown_stats_setting, CLIENT, 0,
        ['CAMRES_CALL_STATS="sometimes" is not one of on, off, 1 or 0; using on']),
    # The log's own setting.
    Row("unknown log level / service", unknown_log_level, SERVICE, SERVICE_FAILED,
        ["CAMRES_LOG_LEVEL=\"chatty\" is not one of verbose, debug, info, warn, error or silent; using info"]),
    # A name that is not registered: the manifest read, and what is near it.
    Row("instance typo / client", service_running, CLIENT + ["defualt"], CLIENT_NOT_FOUND,
        [DESCRIPTOR + "/defualt is not registered after", "no manifest at {run}/manifest",
         "did you mean " + DESCRIPTOR + "/default (registered)?", "camres-lshal list"]),
    Row("other version declared / client", older_version_declared, CLIENT + ["inproc"], CLIENT_NOT_FOUND,
        [DESCRIPTOR + "/inproc is not registered after", "manifest {run}/manifest has no entry for it",
         "did you mean " + DESCRIPTOR.replace("@1.6", "@1.5") + "/inproc (declared in {run}/manifest:2)?"]),
    Row("nothing near / client", service_running, CLIENT + ["nothing-like-it"], CLIENT_NOT_FOUND,
        ["/nothing-like-it is not registered after", "no manifest at {run}/manifest (every instance over "
         "hwbinder). Is its service running?"], never=["did you mean", "status -"]),
    # Settings read once per process: the warning, and what is used instead.
    Row("trace tags naming no tag / client", setting(service_running, CAMRES_TRACE_TAGS="zz", CAMRES_TRACE_DIR="{scratch}/trace"),
        CLIENT, 0, ["CAMRES_TRACE_TAGS=\"zz\" is not a list of tags (hal, comma-separated) or a mask; using hal"]),
    Row("unknown channel / client", setting(service_running, CAMRES_CHANNEL="foo"), CLIENT, 0,
        ["CAMRES_CHANNEL=\"foo\" is not one of shm or socket; using shm"]),
    Row("missing manifest / client", setting(service_running, CAMRES_MANIFEST="{scratch}/no-manifest"), CLIENT, 0,
        ["CAMRES_MANIFEST=\"{scratch}/no-manifest\" is not an existing file (No such file or directory); "
         "using no manifest (every instance over hwbinder)"]),
    Row("manifest is a directory / client", setting(service_running, CAMRES_MANIFEST="{scratch}"), CLIENT, 0,
        ["CAMRES_MANIFEST=\"{scratch}\" is not an existing file (it is a directory); using no manifest"]),
    Row("huge wait / lister", setting(service_running, CAMRES_SERVICE_WAIT_MS="99999999999999999999"),
        LSHAL + ["wait", "default"], 0,
        ["CAMRES_SERVICE_WAIT_MS=\"99999999999999999999\" is not a number of ms in 0..86400000 or forever; "
         "using 5000 ms", DESCRIPTOR + "/default: registered"]),
]


class ErrorMessages(unittest.TestCase):
    def test_every_error_class(self):
        for row in ROWS:
            with self.subTest(row.name):
                ctx = Context()
                try:
                    row.prepare(ctx)
                    argv = [prog(row.argv[0])] + row.argv[1:]
                    p = subprocess.run(argv, env=ctx.env, capture_output=True, text=True,
                                       timeout=row.timeout or RUN_TIMEOUT)
                    output = p.stdout + p.stderr
                    self.assertEqual(p.returncode, row.code, f"{row.argv}:\n{output}")
                    for part in row.want:
                        self.assertIn(part.format(**vars(ctx)), output, f"{row.argv}")
                    for part in row.never:
                        self.assertNotIn(part, output)
                    self.assertNotIn("Sanitizer", output)
                except unittest.SkipTest as skip:
                    self.skipTest(str(skip))
                finally:
                    ctx.close()


class LogLevel(unittest.TestCase):
    def test_the_setting_filters_what_the_manager_says(self):
        for level, says_serving in (("info", True), ("warn", False), ("debug", True), ("silent", False)):
            with self.subTest(level=level):
                ctx = Context()
                try:
                    ctx.private_dir()
                    ctx.env["CAMRES_LOG_LEVEL"] = level
                    manager = ctx.start_manager()
                    ctx.start_service("default")
                    manager.send_signal(signal.SIGTERM)
                    rest = manager.seen + manager.stdout.read()
                    self.assertEqual(" I hwservicemanager: serving " + ctx.run in rest, says_serving, rest)
                    self.assertEqual("registered " + DESCRIPTOR + "/default" in rest, says_serving, rest)
                finally:
                    ctx.close()


    def test_debug_says_what_each_lookup_tried(self):
        debug_lines = [
            " D ServiceManagement: getService " + DESCRIPTOR + "/default: manifest {run}/manifest has no entry for "
            "it (hwbinder)",
            " D HwBinder: connected to {run}/hwservicemanager (pid ",
            " D ServiceManagement: getService " + DESCRIPTOR + "/default: asking the service manager of {run}",
            " D ServiceManagement: getService " + DESCRIPTOR + "/default: registered; a proxy",
            " D ServiceManagement: getService " + DESCRIPTOR + "/inproc: manifest {run}/manifest:1 says passthrough",
            " D PassthroughLoader: loading " + IMPL + " for " + DESCRIPTOR + "/inproc from {lib}",
            " D PassthroughLoader: {lib}/" + IMPL + ": HIDL_FETCH_IHwCameraResourceService(\"inproc\") gave an object",
        ]
        registering = " D ServiceManagement: registering " + DESCRIPTOR + "/default with the service manager of {run}"
        for level, debug in (("info", False), ("debug", True), ("verbose", True)):
            with self.subTest(level=level):
                ctx = Context()
                try:
                    ctx.private_dir()
                    with open(os.path.join(ctx.run, "manifest"), "w") as f:
                        f.write(f"{DESCRIPTOR}/inproc passthrough\n")
                    ctx.start_manager()
                    ctx.env["CAMRES_LOG_LEVEL"] = level
                    service = ctx.start_service("default")
                    p = subprocess.run([prog("camres-sample-client"), "default", "--passthrough", "inproc"],
                                       env=ctx.env, capture_output=True, text=True, timeout=RUN_TIMEOUT)
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    for line in debug_lines:
                        self.assertEqual(line.format(run=ctx.run, lib=LIB) in p.stderr, debug, p.stderr)
                    self.assertEqual(registering.format(run=ctx.run) in service.seen, debug, service.seen)
                    if not debug:
                        self.assertNotIn(" D ", p.stderr + service.seen)
                finally:
                    ctx.close()


class ManagerStop(unittest.TestCase):
    def test_a_stop_signal_is_logged_and_leaves_no_socket_or_lock(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                ctx = Context()
                try:
                    ctx.private_dir()
                    manager = ctx.start_manager()
                    socket_path = os.path.join(ctx.run, "hwservicemanager")
                    self.assertTrue(os.path.exists(socket_path) and os.path.exists(socket_path + ".lock"))
                    manager.send_signal(sig)
                    rest = manager.seen + manager.stdout.read()
                    # Ended by that signal, as a shell expects of it.
                    self.assertEqual(manager.wait(timeout=RUN_TIMEOUT), -sig, rest)
                    self.assertIn(f"I hwservicemanager: {sig.name}: stopping; removing {socket_path} and "
                                  f"{socket_path}.lock", rest)
                    self.assertEqual(sorted(os.listdir(ctx.run)), [])
                    # The next one finds nothing left behind.
                    p = subprocess.run([prog("camres-lshal"), "list"], env=ctx.env, capture_output=True, text=True,
                                       timeout=RUN_TIMEOUT)
                    self.assertEqual(p.returncode, LSHAL_NO_MANAGER, p.stderr)
                    self.assertIn("no socket " + socket_path, p.stderr)
                finally:
                    ctx.close()


class Versions(unittest.TestCase):
    def test_every_program_says_the_same_version(self):
        versions = set()
        for program in ("hwservicemanager", "camres-lshal", "camres-trace-merge"):
            p = subprocess.run([prog(program), "--version"], capture_output=True, text=True, timeout=RUN_TIMEOUT)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertRegex(p.stdout, rf"^{program} \d+\.\d+\.\d+\n$")
            versions.add(p.stdout.split()[1])
        self.assertEqual(len(versions), 1, versions)


class LogLevelNames(unittest.TestCase):
    def test_the_manager_and_the_readme_list_liblogs_levels(self):
        import re
        p = subprocess.run([prog("hwservicemanager"), "--help"], capture_output=True, text=True, timeout=RUN_TIMEOUT)
        levels = re.search(r"CAMRES_LOG_LEVEL: ([a-z, ]+); default info", p.stdout)
        self.assertIsNotNone(levels, p.stdout)
        words = levels.group(1).split(", ")
        self.assertIn("debug", words)
        # An unknown level's warning lists the same words (the one list in liblog).
        ctx = Context()
        try:
            ctx.env.update(CAMRES_LOG_LEVEL="chatty", CAMRES_SERVICE_WAIT_MS="0")
            p = subprocess.run(SERVICE, env=ctx.env, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                               executable=prog(SERVICE[0]))
            self.assertIn("CAMRES_LOG_LEVEL=\"chatty\" is not one of " + ", ".join(words[:-1]) + " or " + words[-1],
                          p.stderr)
        finally:
            ctx.close()
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme) as f:
            row = next(l for l in f if l.startswith("| `CAMRES_LOG_LEVEL` |"))
        self.assertIn(", ".join(f"`{w}`" for w in words[:-1]) + f" or `{words[-1]}`", row)


class ManagerLog(unittest.TestCase):
    def test_registrations_replacements_and_deaths_are_logged(self):
        ctx = Context()
        try:
            ctx.private_dir()
            manager = ctx.start_manager()
            first = ctx.start_service("default")
            second = ctx.start_service("default")  # the same name again: replaces the first
            second.kill()
            second.wait()
            # The name goes back to the first, which still runs; then it dies too.
            back = f"{DESCRIPTOR}/default goes back to pid {first.pid}: pid {second.pid}, which had replaced it, died"
            log = manager.seen
            for line in manager.stdout:
                log += line
                if back in line:
                    break
            first.kill()
            first.wait()
            until_unregistered(ctx, "default")
            manager.send_signal(signal.SIGTERM)
            log += manager.stdout.read()
            for part in [f"I hwservicemanager: registered {DESCRIPTOR}/default for pid {first.pid} uid {ctx.uid}",
                         f"{DESCRIPTOR}/default of pid {first.pid} is replaced by pid {second.pid}'s",
                         back,
                         f"pid {second.pid} died: dropped its instance default (8 registrations)",
                         f"pid {first.pid} died: dropped its instance default (8 registrations)"]:
                self.assertIn(part, log)
        finally:
            ctx.close()


class ServiceBeforeManager(unittest.TestCase):
    def test_a_service_started_first_registers_once_the_manager_is_up(self):
        ctx = Context()
        try:
            ctx.private_dir()
            ctx.env["CAMRES_SERVICE_WAIT_MS"] = "60000"
            # Really waiting (it says so after a second) before the manager starts.
            service = ctx.start([prog(SERVICE[0])], "waiting for the service manager")
            client = subprocess.Popen([prog(LSHAL[0]), "wait", "default", "60000"], env=ctx.env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            ctx.start_manager()
            out, err = client.communicate(timeout=RUN_TIMEOUT)
            self.assertEqual(client.returncode, 0, err)
            self.assertIn(f"registered (pid {service.pid}", out)
        finally:
            ctx.close()


if __name__ == "__main__":
    BIN, LIB = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
