#!/usr/bin/env python3
"""camres-lshal against a real system: hwservicemanager and the sample 1.6
service run as separate processes in a private runtime directory, and the
tool is run as a user would run it. Checks list/call/ping/debug/wait in text
and JSON form, the documented exit codes of its errors, and that a stopped
service costs one timeout, never a hang.

usage: lshal_test.py BIN_DIR LIB_DIR CAMERA_PEER MARKED_IMPL_DIR
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import camres_proc  # noqa: E402
from camres_proc import READY_TIMEOUT, RUN_TIMEOUT, Daemon, PrivateSystem  # noqa: E402

BIN = LIB = PEER = MARKED = None
DESCRIPTOR = "vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService"
IMPL = "vendor.tavro.hardware.camera.camResource@1.6-impl.so"
IBASE = "android.hidl.base@1.0::IBase"

EXIT_OK, EXIT_CALL_FAILED, EXIT_USAGE, EXIT_NO_MANAGER, EXIT_UNKNOWN_INSTANCE = 0, 1, 2, 3, 4
EXIT_NOT_RESPONDING, EXIT_RUNTIME_DIR, EXIT_CANNOT_LOAD = 5, 6, 7


def private_env(runtime_dir):
    return camres_proc.private_env(runtime_dir, LIB)


class System(PrivateSystem):
    """hwservicemanager + the sample service under `instance`."""

    def __init__(self, instance="default", service_env=None):
        self.instance = instance
        self.service_env = service_env or {}
        super().__init__(BIN, "camres-lshal-test.")

    def populate(self):
        self.env = private_env(self.dir)
        # The manifest's default place: "inproc" is loaded into each client.
        with open(os.path.join(self.dir, "manifest"), "w") as f:
            f.write(f"# test manifest\n{DESCRIPTOR}/inproc passthrough\n")
        self.manager_pid = self.start_manager(self.env).proc.pid
        self.service_pid = self.start_service(self.instance, {**self.env, **self.service_env}).proc.pid


def lshal(env, *args):
    """Runs the tool; returns (exit code, stdout, stderr)."""
    p = subprocess.run([os.path.join(BIN, "camres-lshal"), *args], env=env, capture_output=True,
                       text=True, timeout=RUN_TIMEOUT)
    return p.returncode, p.stdout, p.stderr


class LshalAgainstService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = System()
        cls.env = cls.system.env

    @classmethod
    def tearDownClass(cls):
        system = cls.system
        system.close()
        system.assert_no_sanitizer_reports()

    def run_ok(self, *args):
        code, out, err = lshal(self.env, *args)
        self.assertEqual(code, EXIT_OK, f"camres-lshal {' '.join(args)}\nstdout:{out}\nstderr:{err}")
        self.assertNotIn("Sanitizer", err)
        return out

    def run_json(self, *args, expect=EXIT_OK):
        code, out, err = lshal(self.env, "--json", *args)
        self.assertEqual(code, expect, f"camres-lshal --json {' '.join(args)}\nstdout:{out}\nstderr:{err}")
        return json.loads(out)

    # --- list ---------------------------------------------------------------

    def test_list_json_has_the_service_with_pid_transport_and_chain(self):
        doc = self.run_json("list")
        rows = {r["name"]: r for r in doc["instances"]}
        row = rows.get(DESCRIPTOR + "/default")
        self.assertIsNotNone(row, f"no row for the service in {sorted(rows)}")
        self.assertEqual(row["pid"], self.system.service_pid)
        self.assertEqual(row["uid"], os.getuid())
        self.assertEqual(row["transport"], "hwbinder")
        chain = row["interfaceChain"]
        self.assertEqual(len(chain), 8)
        self.assertEqual(chain[0], DESCRIPTOR)
        self.assertEqual(chain[-1], IBASE)
        self.assertEqual(chain, [f"vendor.tavro.hardware.camera.camResource@1.{m}::IHwCameraResourceService"
                                 for m in range(6, -1, -1)] + [IBASE])
        # Registered under every descriptor of its chain, shown as one row.
        self.assertEqual(sorted(row["registeredAs"]), sorted(chain))
        self.assertEqual(sum(1 for r in doc["instances"] if r["pid"] == self.system.service_pid), 1)
        # One type per key: what a script reads is what the text shows.
        self.assertEqual(row["status"], "alive")
        self.assertEqual(row["arch"], "64")
        self.assertEqual(row["threads"], {"busy": 0, "max": 4})
        self.assertIsNone(row["error"])
        self.assertIsInstance(row["clientPids"], list)
        self.assertNotIn(self.system.manager_pid, row["clientPids"], "the manager is not listed as a client")
        self.assertTrue(row["ptr"] is None or row["ptr"].startswith("0x"))

    def test_list_shows_manifest_passthrough_instances(self):
        rows = {r["name"]: r for r in self.run_json("list")["instances"]}
        row = rows.get(DESCRIPTOR + "/inproc")
        self.assertIsNotNone(row, f"no passthrough row in {sorted(rows)}")
        self.assertEqual(row["transport"], "passthrough")
        self.assertIsNone(row["pid"])
        self.assertIsNone(row["threads"])
        self.assertIsNone(row["clientPids"])
        # Listed from the manifest and the library file: not loaded, so no
        # chain of its own yet.
        self.assertEqual(row["status"], "declared")
        self.assertEqual(row["library"], os.path.join(LIB, IMPL))
        self.assertEqual(row["interfaceChain"], [])
        self.assertIsNone(row["error"])

    def test_call_on_a_passthrough_instance_runs_in_the_tool(self):
        result = self.run_json("call", "inproc", "getDceService")["result"]
        self.assertEqual(result["remote"], False)
        self.assertNotEqual(result["pid"], self.system.service_pid)
        doc = self.run_json("ping", "inproc")
        self.assertEqual(doc["remote"], False)

    def row_of(self, out, name):
        line = next((l for l in out.splitlines() if l.startswith(name + " ")), None)
        self.assertIsNotNone(line, f"no row {name} in:\n{out}")
        return line.split()

    def test_list_text_has_the_lister_columns(self):
        out = self.run_ok("list")
        self.assertEqual(out.splitlines()[0].split(),
                         ["Interface", "Transport", "Arch", "Thread", "Use", "Server", "Clients"])
        # interface/instance, transport, arch, busy/max threads of the pool, server pid
        self.assertEqual(self.row_of(out, DESCRIPTOR + "/default"),
                         [DESCRIPTOR + "/default", "hwbinder", "64", "0/4", str(self.system.service_pid)])
        self.assertEqual(self.row_of(out, DESCRIPTOR + "/inproc"),
                         [DESCRIPTOR + "/inproc", "passthrough", "64", "N/A", "N/A"])
        self.assertNotIn("    " + IBASE, out)
        self.assertIn("    " + IBASE, self.run_ok("list", "--chain"))

    def test_list_columns_can_be_picked(self):
        cases = [
            (["-ip"], ["Interface", "Server"], [DESCRIPTOR + "/default", str(self.system.service_pid)]),
            (["--pid", "--transport"], ["Transport", "Server"], ["hwbinder", str(self.system.service_pid)]),
            (["-e"], ["Thread", "Use"], ["0/4"]),
            (["-i", "-a"], ["Interface", "Address"], None),
        ]
        for args, header, row in cases:
            with self.subTest(args=args):
                lines = self.run_ok("list", *args).splitlines()
                self.assertEqual(lines[0].split(), header)
                if row is not None:
                    self.assertIn(row, [l.split() for l in lines[1:]])
        out = self.run_ok("list", "-ipm")
        self.assertIn("vendor.tavro.hardware.camera.camResource@1.6-service default", out)
        code, _, err = lshal(self.env, "list", "-iz")
        self.assertEqual(code, EXIT_USAGE)
        self.assertIn("unknown column letter 'z'", err)

    def test_no_command_lists(self):
        self.assertEqual(self.run_ok().splitlines()[0], self.run_ok("list").splitlines()[0])
        self.assertEqual([r["name"] for r in self.run_json()["instances"]],
                         [r["name"] for r in self.run_json("list")["instances"]])

    def test_version(self):
        self.assertRegex(self.run_ok("--version"), r"^camres-lshal 1\.6\.\d+\n$")

    # --- call ---------------------------------------------------------------

    def test_call_every_method_json(self):
        # (method, args, expected result or a check)
        cases = [
            ("isCopybitSupportedOutFormat", ["0x11"], True),
            ("isCopybitSupportedOutFormat", ["7"], False),
            ("getCopybitDefaultOutFormat", [], 0x11),
            ("getCopybitOutUsage", ["17"], 0x20003),
            ("getCopybitOutUsage", ["5"], 0),
            ("jpegencode", ["width=1920", "height=1080", "format=0x11", "quality=90"],
             {"outSize": 1920 * 1080 * 3 // 2 * 90 // 1000 + 623, "result": 0}),
            ("jpegencode", ["width=0", "quality=90"], {"outSize": 0, "result": -22}),
            ("copybit", ["srcFormat=0x11", "dstFormat=1", "srcWidth=64", "srcHeight=48", "dstWidth=32",
                         "dstHeight=24"], 0),
            ("copybit", [], -22),
            ("offLineAlgoQueryCap", ["hdr"], True),
            ("offLineAlgoQueryCap", ["warp"], False),
            ("offLineAlgoInit", ["algoName=bokeh", "width=640", "height=480", "params=1,2,3"], 0),
            ("offLineAlgoProcess", ["algoName=bokeh"], 0),
            ("offLineAlgoDeinit", ["algoName=bokeh"], 0),
            ("offLineAlgoProcess", ["algoName=bokeh"], -19),
            ("jpegCloseClient", [], -19),
            ("connect", ["3"], 1),
            ("ping", [], None),
            ("interfaceDescriptor", [], DESCRIPTOR),
            ("notifySyspropsChanged", [], None),
            ("setHALInstrumentation", [], None),
        ]
        for method, args, expected in cases:
            with self.subTest(method=method, args=args):
                doc = self.run_json("call", "default", method, *args)
                self.assertEqual(doc["method"], method)
                self.assertEqual(doc["instance"], DESCRIPTOR + "/default")
                self.assertEqual(doc["result"], expected)
                self.assertEqual(doc["pid"], self.system.service_pid)

    def test_call_jpeg_clients_open_and_close_in_order(self):
        first = self.run_json("call", "default", "jpegOpenClient", "640", "480")["result"]
        second = self.run_json("call", "default", "jpegOpenClient", "640", "480")["result"]
        self.assertGreater(first, 0)
        self.assertEqual(second, first + 1, "the service keeps its state between tool runs")
        self.assertEqual(self.run_json("call", "default", "jpegCloseClient")["result"], 0)
        self.assertEqual(self.run_json("call", "default", "jpegCloseClient")["result"], 0)

    def test_call_sub_service_getters(self):
        for method, descriptor in [
            ("getDceService", "vendor.tavro.hardware.camera.camResource.dceService@1.0::IHwDceService"),
            ("getORBService", "vendor.tavro.hardware.camera.camResource.orbService@1.0::IHwORBService"),
            ("getMatcherService", "vendor.tavro.hardware.camera.camResource.matcherService@1.0::IHwMatcherService"),
            ("createAlgoService", "vendor.tavro.hardware.camera.camResource.algoService@1.0::IAlgoService"),
        ]:
            with self.subTest(method=method):
                result = self.run_json("call", "default", method)["result"]
                self.assertEqual(result, {"descriptor": descriptor, "remote": True,
                                          "pid": self.system.service_pid})

    def test_call_base_queries(self):
        chain = self.run_json("call", "default", "interfaceChain")["result"]
        self.assertEqual(chain[0], DESCRIPTOR)
        self.assertEqual(len(chain), 8)
        hashes = self.run_json("call", "default", "getHashChain")["result"]
        self.assertEqual(len(hashes), 8)
        self.assertTrue(all(len(h) == 64 and int(h, 16) >= 0 for h in hashes))
        info = self.run_json("call", "default", "getDebugInfo")["result"]
        self.assertEqual(info["pid"], self.system.service_pid)
        self.assertEqual(info["arch"], "64")
        self.assertRegex(info["ptr"], r"^0x[0-9a-f]+$")
        self.assertIn(f"pid {self.system.service_pid}, ptr 0x", self.run_ok("call", "default", "getDebugInfo"))
        self.assertIn("arch 64", self.run_ok("call", "default", "getDebugInfo"))

    def test_call_text_output(self):
        self.assertEqual(self.run_ok("call", "default", "getCopybitDefaultOutFormat"), "17\n")
        self.assertEqual(self.run_ok("call", DESCRIPTOR + "/default", "isCopybitSupportedOutFormat", "1"), "true\n")
        out = self.run_ok("call", "default", "getDceService")
        self.assertIn(f"dceService@1.0::IHwDceService (remote, pid {self.system.service_pid})", out)

    # --- ping ---------------------------------------------------------------

    def test_ping(self):
        doc = self.run_json("ping", "default")
        self.assertEqual(doc["alive"], True)
        self.assertEqual(doc["pid"], self.system.service_pid)
        self.assertEqual(doc["remote"], True)
        self.assertIsInstance(doc["latencyUs"], int)
        out = self.run_ok("ping", DESCRIPTOR + "/default")
        self.assertIn(f"alive (pid {self.system.service_pid}, remote", out)
        # Any interface: the sub-registration under 1.0 and the base.
        self.assertEqual(self.run_json("ping", "vendor.tavro.hardware.camera.camResource@1.0::IHwCameraResourceService/default")["pid"],
                         self.system.service_pid)

    # --- debug --------------------------------------------------------------

    def test_debug_dump_comes_through_the_pipe(self):
        self.run_ok("call", "default", "getDceService")
        out = self.run_ok("debug", "default")
        self.assertIn(f"{DESCRIPTOR}/default (sample) pid {self.system.service_pid}", out)
        self.assertRegex(out, r"getDceService [1-9]")
        doc = self.run_json("debug", "default", "--counters")
        self.assertEqual(doc["pid"], self.system.service_pid)
        self.assertIn("calls:", doc["output"])
        self.assertNotIn("(sample) pid", doc["output"], "--counters reached the service")
        # After "--" even --json goes to the service as an option.
        self.assertIn("unknown option: --json", self.run_ok("debug", "default", "--", "--json"))

    # --- errors -------------------------------------------------------------

    def test_errors_have_distinct_exit_codes(self):
        cases = [
            (["call", "nosuch", "ping"], EXIT_UNKNOWN_INSTANCE, "unknown instance"),
            (["ping", "nosuch"], EXIT_UNKNOWN_INSTANCE, "unknown instance"),
            (["debug", "android.hidl.base@1.0::IBase/nosuch"], EXIT_UNKNOWN_INSTANCE, "unknown instance"),
            (["call", "default", "noSuchMethod"], EXIT_USAGE, "unknown method"),
            (["call", "default", "isCopybitSupportedOutFormat"], EXIT_USAGE, "usage: call INSTANCE"),
            (["call", "default", "isCopybitSupportedOutFormat", "1", "2"], EXIT_USAGE, "usage: call INSTANCE"),
            (["call", "default", "isCopybitSupportedOutFormat", "0x100000000"], EXIT_USAGE, "32-bit signed"),
            (["call", "default", "getCopybitOutUsage", "-1"], EXIT_USAGE, "32-bit unsigned"),
            (["call", "default", "jpegencode", "width=1", "width=2"], EXIT_USAGE, "given twice"),
            (["call", "default", "jpegencode", "depth=1"], EXIT_USAGE, "unknown field"),
            (["call", "default", "offLineAlgoInit", "params=1,x"], EXIT_USAGE, "bad value for params"),
            (["call", "android.hidl.base@1.0::IBase/default", "ping"], EXIT_USAGE, "call works on"),
            (["call", "default"], EXIT_USAGE, "needs INSTANCE and METHOD"),
            (["ping"], EXIT_USAGE, "usage: ping"),
            (["list", "extra"], EXIT_USAGE, "unknown option"),
            (["frobnicate"], EXIT_USAGE, "unknown command"),
            (["--timeout", "0", "list"], EXIT_USAGE, "--timeout wants milliseconds"),
            (["wait", "default", "soon"], EXIT_USAGE, "TIMEOUT_MS must be"),
            (["ping", "defualt"], EXIT_UNKNOWN_INSTANCE, "did you mean default?"),
            (["wait", "never", "300"], EXIT_NOT_RESPONDING, "was not registered within 300 ms"),
            (["capture", "begin"], EXIT_USAGE, "capture wants start|stop|status, not \"begin\""),
            (["fault"], EXIT_USAGE, "fault wants add|list|clear"),
            (["stats", "default", "--pid", "1"], EXIT_USAGE, "name one target"),
            (["fault", "list", "--pid", "x"], EXIT_USAGE, "--pid wants a process id"),
            (["stats", "--pid", "2147483000"], EXIT_CALL_FAILED, "no process 2147483000 with a transport"),
            (["stats", "nosuch"], EXIT_UNKNOWN_INSTANCE, "unknown instance"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                got, out, err = lshal(self.env, *args)
                self.assertEqual(got, code, f"stdout:{out}\nstderr:{err}")
                self.assertIn(message, err)
                got, out, _ = lshal(self.env, "--json", *args)
                self.assertEqual(got, code)
                error = json.loads(out)["error"]
                self.assertEqual(error["code"], code)
                self.assertIn(message, error["message"])

    def test_a_mistyped_method_gets_the_nearest_ones(self):
        for typed, near in (("getDceServce", ["getDceService"]), ("jpegOpenClinet", ["jpegOpenClient"]),
                            ("nothingLikeIt", [])):
            with self.subTest(typed):
                code, out, err = lshal(self.env, "call", "default", typed)
                self.assertEqual(code, EXIT_USAGE, err)
                hint = "; did you mean " + " or ".join(near) + "?" if near else ""
                self.assertIn(f'unknown method "{typed}"{hint} (see --help)', err)
                code, out, _ = lshal(self.env, "--json", "call", "default", typed)
                self.assertEqual(json.loads(out)["error"]["code"], EXIT_USAGE)

    def test_unknown_instance_suggests_the_nearest_names(self):
        doc = self.run_json("call", "inprco", "ping", expect=EXIT_UNKNOWN_INSTANCE)
        self.assertEqual(doc["suggestions"], ["inproc"])
        doc = self.run_json("ping", "vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceServic/default",
                            expect=EXIT_UNKNOWN_INSTANCE)
        self.assertEqual(doc["suggestions"], ["default"])
        # A wrong version: of the versions the service is registered under
        # (its whole chain), the newest.
        doc = self.run_json("ping", "vendor.tavro.hardware.camera.camResource@1.9::IHwCameraResourceService/default",
                            expect=EXIT_UNKNOWN_INSTANCE)
        self.assertEqual(doc["suggestions"], ["default"])
        # A typo and an older version at once: still that instance.
        doc = self.run_json("ping", "vendor.tavro.hardware.camera.camResource@1.5::IHwCameraResourceService/defualt",
                            expect=EXIT_UNKNOWN_INSTANCE)
        self.assertEqual(doc["suggestions"], ["default"])
        doc = self.run_json("ping", "nothing-like-it", expect=EXIT_UNKNOWN_INSTANCE)
        self.assertEqual(doc["suggestions"], [])
        self.assertIn("camres-lshal list", doc["error"]["message"])

    def test_wait_returns_once_the_service_registers(self):
        waiter = subprocess.Popen([os.path.join(BIN, "camres-lshal"), "--json", "wait", "later", "60000"],
                                  env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        service = Daemon("later", [os.path.join(BIN, "vendor.tavro.hardware.camera.camResource@1.6-service"),
                                   "later"], self.env)
        try:
            service.wait_for("ready pid=")
            out, err = waiter.communicate(timeout=RUN_TIMEOUT)
            self.assertEqual(waiter.returncode, EXIT_OK, err)
            doc = json.loads(out)
            self.assertEqual(doc["registered"], True)
            self.assertEqual(doc["pid"], service.proc.pid)
            # Already there: at once.
            self.assertIn(f"registered (pid {service.proc.pid}", self.run_ok("wait", "later"))
        finally:
            waiter.kill()
            service.stop()

    def test_ping_shows_the_serving_pid_not_the_objects_claim(self):
        # The test implementation keeps the interface's default getDebugInfo,
        # which says pid -1; the transport knows better.
        peer = Daemon("peer", [PEER, "serve", "quiet"], self.env)
        try:
            peer.wait_for("registered")
            self.assertEqual(self.run_json("call", "quiet", "getDebugInfo")["result"]["pid"], -1)
            self.assertEqual(self.run_json("ping", "quiet")["pid"], peer.proc.pid)
            self.assertEqual(self.run_json("call", "quiet", "ping")["pid"], peer.proc.pid)
        finally:
            peer.stop()

    def test_call_prints_no_results_that_never_came(self):
        # The test implementation calls jpegencode's result callback as often
        # as inputBufferId - 0xcb00 says.
        peer = Daemon("peer", [PEER, "serve", "callbacks"], self.env)
        try:
            peer.wait_for("registered")
            for args in (["call", "callbacks", "jpegencode", "width=3", "height=5", "inputBufferId=0xcb00"],
                         ["--json", "call", "callbacks", "jpegencode", "width=3", "height=5", "inputBufferId=0xcb00"]):
                code, out, err = lshal(self.env, *args)
                self.assertEqual(code, EXIT_CALL_FAILED, f"{args}\nstdout:{out}\nstderr:{err}")
                self.assertNotIn("outSize", out)
                self.assertIn("jpegencode failed", err)
                self.assertIn("returned without calling its result callback", err)
            # Called back twice: the first results, once.
            doc = self.run_json("call", "callbacks", "jpegencode", "width=3", "height=5", "inputBufferId=0xcb02")
            self.assertEqual(doc["result"]["outSize"], 15)
            # The service's log says so for each.
            peer.wait_for("IHwCameraResourceService::jpegencode of ")
            peer.wait_for("called its result callback more than once")
            self.assertEqual(peer.text().count("returned without calling its result callback"), 2, peer.text())
        finally:
            peer.stop()

    def test_stats_count_the_calls_made_by_method_and_by_status(self):
        # A fresh service: its only calls are the ones made here (and the
        # lister's own interfaceChain of each lookup).
        peer = Daemon("peer", [PEER, "serve", "counted"], self.env)
        try:
            peer.wait_for("registered")
            made = {"getCopybitDefaultOutFormat": 3, "isCopybitSupportedOutFormat": 2}
            for method, times in made.items():
                for _ in range(times):
                    self.run_ok("call", "counted", method, *(["17"] if method.startswith("is") else []))
            # Two that fail: the implementation never calls back (EX_ILLEGAL_STATE).
            for _ in range(2):
                code, _, err = lshal(self.env, "call", "counted", "jpegencode", "width=3", "height=5",
                                     "inputBufferId=0xcb00")
                self.assertEqual(code, EXIT_CALL_FAILED, err)
            doc = self.run_json("stats", "counted")
            [process] = doc["processes"]
            self.assertEqual(process["pid"], peer.proc.pid)
            self.assertEqual(process["status"], "OK")
            served = {m["method"]: m for m in process["answer"]["methods"]
                      if m["side"] == "server" and "camResource" in m["interface"]}
            for method, times in made.items():
                self.assertEqual(served[method]["calls"], times, method)
                self.assertEqual(served[method]["errors"], 0, method)
                self.assertEqual(served[method]["inFlight"], 0, method)
            self.assertEqual(served["jpegencode"]["calls"], 2)
            self.assertEqual(served["jpegencode"]["errors"], 2)
            self.assertEqual(served["jpegencode"]["exceptions"], {"EX_ILLEGAL_STATE": 2}, served["jpegencode"])
            # --reset answers with the figures, then starts again from nothing.
            self.run_json("stats", "counted", "--reset")
            after = self.run_json("stats", "counted")["processes"][0]["answer"]["methods"]
            self.assertFalse([m for m in after if m["side"] == "server" and "camResource" in m["interface"]
                              and m["calls"] != 0], after)
        finally:
            peer.stop()

    def test_client_pids_are_the_processes_holding_the_service(self):
        holder = Daemon("holder", [PEER, "holder", "default"], self.env)
        try:
            holder.wait_for("holding")
            # Earlier runs of the tool held it too; each lets go at its exit.
            self.eventually_clients([holder.proc.pid])
            out = self.run_ok("list", "-ic")
            self.assertIn([DESCRIPTOR + "/default", str(holder.proc.pid)], [l.split() for l in out.splitlines()])
        finally:
            holder.stop()
        # Once it is gone it holds nothing.
        self.eventually_clients([])

    def eventually_clients(self, expected):
        """The default service's client pids become `expected`: a process's
        references go with its death, which the service learns a moment
        after the process is gone."""
        deadline = time.monotonic() + READY_TIMEOUT
        while True:
            rows = {r["name"]: r for r in self.run_json("list")["instances"]}
            got = rows[DESCRIPTOR + "/default"]["clientPids"]
            if got == expected:
                return
            self.assertLess(time.monotonic(), deadline, f"client pids {got}, want {expected}")

    def test_help_lists_every_method_and_exit_code(self):
        out = self.run_ok("help")
        for method in ["isCopybitSupportedOutFormat", "getCopybitDefaultOutFormat", "getCopybitOutUsage",
                       "jpegencode", "copybit", "jpegOpenClient", "jpegCloseClient", "connect", "disconnect",
                       "offLineAlgoQueryCap", "offLineAlgoInit", "offLineAlgoProcess", "offLineAlgoDeinit",
                       "getORBService", "getMatcherService", "createAlgoService", "getDceService"]:
            self.assertIn("  " + method, out)
        self.assertIn("3 no service manager, 4 unknown instance", out)
        self.assertIn("5 not responding", out)
        self.assertEqual(self.run_ok("--help"), out)


class LshalWithoutServiceManager(unittest.TestCase):
    def test_every_command_reports_no_service_manager(self):
        empty = tempfile.mkdtemp(prefix="camres-lshal-nomgr.")
        try:
            env = private_env(empty)
            for args in (["list"], ["ping", "default"], ["call", "default", "ping"], ["debug", "default"]):
                with self.subTest(args=args):
                    code, out, err = lshal(env, *args)
                    self.assertEqual(code, EXIT_NO_MANAGER, f"stdout:{out}\nstderr:{err}")
                    self.assertIn("no service manager", err)
                    code, out, _ = lshal(env, "--json", *args)
                    self.assertEqual(code, EXIT_NO_MANAGER)
                    self.assertEqual(json.loads(out)["error"]["code"], EXIT_NO_MANAGER)
        finally:
            shutil.rmtree(empty, ignore_errors=True)


class LshalWithAStoppedService(unittest.TestCase):
    """One service is stopped (SIGSTOP): the tool must answer within its
    timeout, mark that service and list the others fully."""

    TIMEOUT_MS = 1000
    # Starting the tool and reaching the healthy processes; generous for
    # sanitizer builds, still far below a hang.
    MARGIN_S = 4.0

    @classmethod
    def setUpClass(cls):
        cls.system = System("default")
        cls.env = cls.system.env
        cls.stopped = Daemon("stopped", [os.path.join(BIN, "vendor.tavro.hardware.camera.camResource@1.6-service"),
                                         "stopped"], cls.env)
        cls.stopped.wait_for("ready pid=")
        cls.stopped.proc.send_signal(signal.SIGSTOP)

    @classmethod
    def tearDownClass(cls):
        cls.stopped.proc.send_signal(signal.SIGCONT)
        cls.stopped.stop()
        cls.system.close()

    def timed(self, *args):
        start = time.monotonic()
        code, out, err = lshal(self.env, "--timeout", str(self.TIMEOUT_MS), *args)
        took = time.monotonic() - start
        self.assertLess(took, self.TIMEOUT_MS / 1000 + self.MARGIN_S, f"{args} took {took:.1f}s")
        return code, out, err

    def test_list_marks_the_stopped_service_and_lists_the_others(self):
        code, out, err = self.timed("--json", "list")
        self.assertEqual(code, EXIT_OK, err)
        rows = {r["name"]: r for r in json.loads(out)["instances"]}
        stopped = rows.get(DESCRIPTOR + "/stopped")
        self.assertIsNotNone(stopped, sorted(rows))
        self.assertEqual(stopped["status"], "not responding")
        self.assertEqual(stopped["pid"], self.stopped.proc.pid)
        self.assertIn(f"kill -CONT {self.stopped.proc.pid}", stopped["error"])
        healthy = rows[DESCRIPTOR + "/default"]
        self.assertEqual(healthy["status"], "alive")
        self.assertEqual(healthy["pid"], self.system.service_pid)
        self.assertEqual(len(healthy["interfaceChain"]), 8)
        self.assertEqual(healthy["threads"], {"busy": 0, "max": 4})
        self.assertEqual(rows[DESCRIPTOR + "/inproc"]["status"], "declared")

    def test_list_text_prints_the_header_and_every_row(self):
        code, out, err = self.timed("list")
        self.assertEqual(code, EXIT_OK, err)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("Interface"))
        stopped = next(l for l in lines if l.startswith(DESCRIPTOR + "/stopped "))
        self.assertIn("not responding", stopped)
        self.assertIn(str(self.stopped.proc.pid), stopped)
        self.assertTrue(any(l.startswith(DESCRIPTOR + "/default ") and "0/4" in l for l in lines), out)

    def test_ping_call_and_debug_of_the_stopped_service_time_out(self):
        for args in (["ping", "stopped"], ["call", "stopped", "getCopybitDefaultOutFormat"],
                     ["debug", "stopped"]):
            with self.subTest(args=args):
                code, out, err = self.timed(*args)
                self.assertEqual(code, EXIT_NOT_RESPONDING, f"stdout:{out}\nstderr:{err}")
                self.assertIn(f"does not respond within {self.TIMEOUT_MS} ms", err)
                self.assertIn(f"pid {self.stopped.proc.pid}", err)
                code, out, _ = self.timed("--json", *args)
                self.assertEqual(json.loads(out)["error"]["code"], EXIT_NOT_RESPONDING)

    def test_the_healthy_service_still_answers(self):
        code, out, err = self.timed("--json", "ping", "default")
        self.assertEqual(code, EXIT_OK, err)
        self.assertEqual(json.loads(out)["pid"], self.system.service_pid)

    def test_timed_out_runs_leave_no_socket_behind(self):
        before = {n for n in os.listdir(self.system.dir) if n.startswith("p")}
        code, _, _ = self.timed("ping", "stopped")
        self.assertEqual(code, EXIT_NOT_RESPONDING)
        after = {n for n in os.listdir(self.system.dir) if n.startswith("p")}
        self.assertEqual(after - before, set())


class LshalWaitAcrossAManagerRestart(unittest.TestCase):
    def test_wait_outlives_the_manager_and_finds_the_service_under_the_next(self):
        system = System("default")
        waiter = None
        try:
            waiter = Daemon("wait", [os.path.join(BIN, "camres-lshal"), "wait", "late", "60000"], system.env)
            # It says so once it has waited a second: it is registered for
            # the notification by then.
            waiter.wait_for(f"waiting for {DESCRIPTOR}/late (")
            manager = system.daemons[0]
            manager.stop()
            replacement = system.start_manager(system.env, "hwservicemanager again")
            late = system.start_service("late", system.env)
            waiter.wait_for(f"{DESCRIPTOR}/late: registered (pid {late.proc.pid}")
            self.assertEqual(waiter.proc.wait(timeout=RUN_TIMEOUT), EXIT_OK, waiter.text())
            self.assertIn("the service manager died while getService waited", waiter.text())
            self.assertIsNotNone(replacement)
        finally:
            if waiter is not None:
                waiter.stop()
            system.close()


class LshalWhenTheServiceDies(unittest.TestCase):
    def test_a_killed_service_is_unknown_afterwards(self):
        system = System("doomed")
        try:
            self.assertEqual(lshal(system.env, "ping", "doomed")[0], EXIT_OK)
            service = system.daemons[1]
            service.proc.kill()
            service.stop()
            # The manager drops the name when the process dies; the lookup
            # without retry then answers at once.
            deadline = time.monotonic() + READY_TIMEOUT
            while True:
                code, out, err = lshal(system.env, "--json", "list")
                self.assertEqual(code, EXIT_OK, err)
                names = [r["name"] for r in json.loads(out)["instances"]]
                if DESCRIPTOR + "/doomed" not in names:
                    break
                self.assertLess(time.monotonic(), deadline, "the manager kept the dead registration")
            code, _, err = lshal(system.env, "call", "doomed", "ping")
            self.assertEqual(code, EXIT_UNKNOWN_INSTANCE, err)
        finally:
            system.close()


class FaultsInTheSampleService(unittest.TestCase):
    """Faults added at run time through the lister into the sample service,
    as a client (the lister's own calls) sees them."""

    def setUp(self):
        self.system = System("faulty")
        self.env = self.system.env

    def tearDown(self):
        self.system.close()

    def fault(self, *words):
        code, out, err = lshal(self.env, "--json", "fault", *words, "--instance", "faulty")
        self.assertEqual(code, EXIT_OK, f"fault {' '.join(words)}\nstdout:{out}\nstderr:{err}")
        [process] = json.loads(out)["processes"]
        self.assertEqual(process["pid"], self.system.service_pid)
        return process["answer"]

    def call(self, *args):
        return lshal(self.env, "--timeout", str(RUN_TIMEOUT * 1000), "call", "faulty", *args)

    def test_status_and_delay_reach_the_client_and_count_runs_out(self):
        self.fault("add", "method=getCopybitDefaultOutFormat,status:DEAD_OBJECT,count=1")
        code, out, err = self.call("getCopybitDefaultOutFormat")
        self.assertEqual(code, EXIT_CALL_FAILED, f"stdout:{out}\nstderr:{err}")
        self.assertIn("DEAD_OBJECT", err)
        self.assertEqual(self.call("getCopybitDefaultOutFormat")[0], EXIT_OK, "count=1 is spent")

        [added] = self.fault("add", "method=getCopybitOutUsage,delay:400ms")["added"]
        start = time.monotonic()
        code, _, err = self.call("getCopybitOutUsage", "17")
        self.assertEqual(code, EXIT_OK, err)
        self.assertGreaterEqual(time.monotonic() - start, 0.4)
        # Cleared at run time: the rule is gone from the list (the spent one stays listed).
        self.fault("clear", str(added["id"]))
        self.assertEqual([r["id"] for r in self.fault("list")["rules"]], [added["id"] - 1])
        self.assertEqual(self.call("getCopybitOutUsage", "17")[0], EXIT_OK)

    def test_a_held_call_goes_on_once_its_rule_is_cleared(self):
        [rule] = self.fault("add", "method=jpegOpenClient,hang")["added"]
        caller = subprocess.Popen([os.path.join(BIN, "camres-lshal"), "--timeout", str(RUN_TIMEOUT * 1000), "call",
                                   "faulty", "jpegOpenClient", "640", "480"], env=self.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + READY_TIMEOUT
            while self.fault("list")["rules"][0]["holding"] != 1:
                self.assertIsNone(caller.poll(), "the call returned while its rule held it")
                self.assertLess(time.monotonic(), deadline, "the call never reached the rule")
            self.fault("clear", str(rule["id"]))
            out, err = caller.communicate(timeout=RUN_TIMEOUT)
            self.assertEqual(caller.returncode, EXIT_OK, f"stdout:{out}\nstderr:{err}")
        finally:
            if caller.poll() is None:
                caller.kill()
                caller.wait()

    def test_die_ends_the_service_as_a_kill_would(self):
        self.fault("add", "method=getDceService,die")
        code, _, err = self.call("getDceService")
        self.assertEqual(code, EXIT_CALL_FAILED, err)
        self.assertIn("DEAD_OBJECT", err)
        service = self.system.daemons[1]
        self.assertEqual(service.proc.wait(timeout=RUN_TIMEOUT), -signal.SIGKILL)
        service.stop()  # reads the rest of its log
        self.assertIn("getDceService", service.text())


class LshalListsPassthroughWithoutConstructing(unittest.TestCase):
    """A passthrough implementation may open hardware when constructed: the
    lister lists it from the manifest and its file, and constructs it only
    for a command that calls it."""

    @classmethod
    def setUpClass(cls):
        cls.system = System()

    @classmethod
    def tearDownClass(cls):
        cls.system.close()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="camres-lshal-marked.")
        self.marker = os.path.join(self.scratch, "constructed")
        self.env = {**self.system.env, "CAMRES_PASSTHROUGH_PATH": MARKED, "CAMRES_TEST_FETCH_MARKER": self.marker}

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def constructions(self):
        if not os.path.exists(self.marker):
            return []
        with open(self.marker) as f:
            return f.read().splitlines()

    def test_list_constructs_nothing_and_ping_constructs_once(self):
        for args in (["list"], ["--json", "list"], ["list", "--chain"]):
            code, out, err = lshal(self.env, *args)
            self.assertEqual(code, EXIT_OK, err)
            self.assertIn(DESCRIPTOR + "/inproc", out)
        self.assertEqual(self.constructions(), [], "list constructed the implementation")
        code, out, err = lshal(self.env, "--json", "list")
        row = {r["name"]: r for r in json.loads(out)["instances"]}[DESCRIPTOR + "/inproc"]
        self.assertEqual((row["status"], row["library"], row["arch"]), ("declared", os.path.join(MARKED, IMPL), "64"))
        code, out, err = lshal(self.env, "ping", "inproc")
        self.assertEqual(code, EXIT_OK, err)
        made = self.constructions()
        self.assertEqual(len(made), 1, made)
        self.assertTrue(made[0].startswith("constructed inproc "), made)

    def test_a_missing_library_is_a_short_row_with_the_remedy_below(self):
        empty = os.path.join(self.scratch, "empty")
        os.mkdir(empty)
        env = {**self.env, "CAMRES_PASSTHROUGH_PATH": empty}
        code, out, err = lshal(env, "list")
        self.assertEqual(code, EXIT_OK, err)
        row = next(l for l in out.splitlines() if l.startswith(DESCRIPTOR + "/inproc "))
        # As wide as the table, and a pointer to the remedy.
        self.assertLessEqual(len(row), len(out.splitlines()[0]) + len(" (no library: see note 1)"), row)
        self.assertTrue(row.endswith("(no library: see note 1)"), row)
        notes = out[out.index("\nnote 1: "):]
        self.assertIn(IMPL + " is not on the passthrough path", notes)
        self.assertIn("searched " + empty, notes)
        self.assertIn("CAMRES_PASSTHROUGH_PATH", notes)
        self.assertIn("`camres-lshal ping inproc`", notes)
        code, out, err = lshal(env, "--json", "list")
        row = {r["name"]: r for r in json.loads(out)["instances"]}[DESCRIPTOR + "/inproc"]
        self.assertEqual(row["status"], "no library")
        self.assertEqual(row["searched"], [empty])
        self.assertIn("CAMRES_PASSTHROUGH_PATH", row["remedy"])
        self.assertEqual(self.constructions(), [])


if __name__ == "__main__":
    BIN, LIB, PEER, MARKED = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    unittest.main(argv=[sys.argv[0], "-v"])
