#!/usr/bin/env python3
"""camres-capture on real recordings: hwservicemanager, a 1.6 service and the
sample client run as separate processes in a private runtime directory, the
service and the client recording (CAMRES_CAPTURE_DIR). `show` pairs both
sides of every call the client made, with arguments and results by name;
`replay` against a fresh sample service finds no difference and against a
service with one planted answer names that field; `diff` of a recording
against the sample and one against the planted service finds that field too.

usage: capture_test.py BIN_DIR LIB_DIR PLANTED_SERVICE
"""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import lshal_test  # noqa: E402
from camres_proc import PrivateSystem  # noqa: E402 (lshal_test puts it on the path)
from lshal_test import RUN_TIMEOUT, private_env  # noqa: E402

PLANTED = None
DESCRIPTOR = "vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService"
DCE = "vendor.tavro.hardware.camera.camResource.dceService@1.0::IHwDceService"
IBASE = "android.hidl.base@1.0::IBase"
EXIT_OK, EXIT_DIFFERENT, EXIT_USAGE, EXIT_BAD_FILE, EXIT_NO_INSTANCE = 0, 1, 2, 3, 4

# Every method the sample client calls on the service and its sub-services.
CLIENT_METHODS = {
    "isCopybitSupportedOutFormat", "getCopybitDefaultOutFormat", "getCopybitOutUsage", "jpegencode", "copybit",
    "jpegOpenClient", "jpegCloseClient", "connect", "disconnect", "offLineAlgoQueryCap", "offLineAlgoInit",
    "offLineAlgoProcess", "offLineAlgoDeinit", "getORBService", "getMatcherService", "createAlgoService",
    "getDceService", "interfaceChain", "interfaceDescriptor", "ping", "getDebugInfo", "debug",
}


def capture(*args, env=None):
    p = subprocess.run([os.path.join(lshal_test.BIN, "camres-capture"), *args], env=env, capture_output=True,
                       text=True, timeout=RUN_TIMEOUT)
    return p.returncode, p.stdout, p.stderr


class System(PrivateSystem):
    """hwservicemanager and one 1.6 service as `default`, optionally recording
    into `capture_dir` (the service, and the client run_client starts)."""

    def __init__(self, service_binary=None, capture_dir=None):
        self.service_binary = service_binary
        self.capture_dir = capture_dir
        super().__init__(lshal_test.BIN, "camres-capture-test.")

    def populate(self):
        self.env = private_env(self.dir)
        service_env = dict(self.env)
        if self.capture_dir:
            service_env["CAMRES_CAPTURE_DIR"] = self.capture_dir
        self.start_manager(self.env)
        self.service_pid = self.start_service("default", service_env, self.service_binary).proc.pid

    def run_client(self):
        """Runs the sample client (recording) and has the service write out
        what it buffered; returns the client's pid."""
        env = {**self.env, "CAMRES_CAPTURE_DIR": self.capture_dir}
        client = subprocess.Popen([os.path.join(lshal_test.BIN, "camres-sample-client"), "default"], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out, _ = client.communicate(timeout=RUN_TIMEOUT)
        assert client.returncode == 0, out
        # The service's records trail its calls; asking for its recording's
        # status writes them out first.
        p = subprocess.run([os.path.join(lshal_test.BIN, "camres-lshal"), "capture", "status", "--pid",
                            str(self.service_pid)], env=self.env, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        assert p.returncode == 0, p.stdout + p.stderr
        return client.pid

    def close(self):
        super().close()
        self.assert_no_sanitizer_reports()


def without_binders(value):
    """A decoded value with each binder reduced to its interface: the two
    sides of a call see one object as a proxy and as itself."""
    if isinstance(value, dict):
        if "binder" in value:
            return value["interface"]
        return {k: without_binders(v) for k, v in value.items()}
    if isinstance(value, list):
        return [without_binders(v) for v in value]
    return value


def file_of(capture_dir, pid):
    files = glob.glob(os.path.join(capture_dir, f"*-{pid}.camcap"))
    assert len(files) == 1, (pid, os.listdir(capture_dir))
    return files[0]


class CaptureTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="camres-capture-files.")
        # The demo's recording: the sample service and client.
        cls.sample_dir = os.path.join(cls.work, "sample")
        system = System(capture_dir=cls.sample_dir)
        try:
            cls.client_pid = system.run_client()
            cls.service_pid = system.service_pid
        finally:
            system.close()
        cls.client_file = file_of(cls.sample_dir, cls.client_pid)
        cls.service_file = file_of(cls.sample_dir, cls.service_pid)
        # The same client against the planted service.
        cls.planted_dir = os.path.join(cls.work, "planted")
        system = System(service_binary=PLANTED, capture_dir=cls.planted_dir)
        try:
            cls.planted_client_file = file_of(cls.planted_dir, system.run_client())
        finally:
            system.close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def show_json(self, *args):
        code, out, err = capture("show", "--json", *args)
        self.assertEqual(code, EXIT_OK, err)
        return json.loads(out)

    def recorded_result(self, method, name):
        calls = self.show_json("--method", method, self.client_file)
        self.assertEqual(len(calls), 1, calls)
        return calls[0]["results"][name]

    # --- show ---------------------------------------------------------------

    def test_show_pairs_both_sides_of_every_call_the_client_made(self):
        calls = self.show_json(self.client_file, self.service_file)
        to_service = [c for c in calls if c["clientPid"] == self.client_pid and c["servicePid"] == self.service_pid]
        self.assertEqual({c["method"] for c in to_service}, CLIENT_METHODS)
        for c in to_service:
            with self.subTest(method=c["method"]):
                client, server = c["client"], c["server"]
                self.assertIsNotNone(client, "the client's side")
                self.assertIsNotNone(server, "the service's side")
                self.assertEqual((client["pid"], server["pid"]), (self.client_pid, self.service_pid))
                self.assertEqual(client["servingTid"], server["tid"])
                self.assertEqual(server["callingTid"], client["tid"])
                self.assertLessEqual(client["monotonicNs"], server["monotonicNs"])
                self.assertEqual(without_binders(client["arguments"]), without_binders(server["arguments"]))
                self.assertEqual(without_binders(client["results"]), without_binders(server["results"]))
                self.assertNotIn("bytes", c["arguments"])
                self.assertNotIn("bytes", c["results"])
        by_method = {c["method"]: c for c in to_service}
        self.assertEqual(by_method["jpegencode"]["arguments"]["config"]["width"], 1920)
        self.assertEqual(set(by_method["jpegencode"]["results"]), {"outSize", "result"})
        self.assertEqual(set(by_method["offLineAlgoInit"]["arguments"]["param"]),
                         {"algoType", "width", "height", "format", "flags", "algoName", "params"})
        dce = by_method["getDceService"]
        self.assertEqual(dce["client"]["results"]["service"]["interface"], DCE)
        self.assertEqual(dce["client"]["results"]["service"]["binder"], "remote")
        self.assertEqual(dce["server"]["results"]["service"]["binder"], "local")
        self.assertEqual(by_method["connect"]["client"]["arguments"]["client"]["binder"], "local")
        # Calls are in time order across both files.
        starts = [c["client"]["monotonicNs"] if c["client"] else c["server"]["monotonicNs"] for c in calls]
        self.assertEqual(starts, sorted(starts))

    def test_show_text_and_filters(self):
        code, out, err = capture("show", "--method", "getDceService", self.client_file, self.service_file)
        self.assertEqual(code, EXIT_OK, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 1, out)
        self.assertTrue(lines[0].startswith(f"[client pid {self.client_pid} -> service pid {self.service_pid}] "
                                            "getDceService() = service=IHwDceService(remote "), lines[0])
        self.assertIn(", OK, ", lines[0])
        # --pid keeps the calls with that pid on either end: the manager's
        # calls are the client's too, but not the service's.
        for pid in (self.client_pid, self.service_pid):
            calls = self.show_json("--pid", str(pid), self.client_file, self.service_file)
            self.assertTrue(calls)
            self.assertTrue(all(pid in (c["clientPid"], c["servicePid"]) for c in calls))
        manager_calls = [c for c in self.show_json("--pid", str(self.client_pid), self.client_file)
                         if c["interface"] == "android.hidl.manager@1.0::IServiceManager"]
        self.assertIn("get", {c["method"] for c in manager_calls})

    def test_a_cut_file_shows_its_whole_records_and_says_so(self):
        with open(self.client_file, "rb") as f:
            data = f.read()
        whole = len(self.show_json(self.client_file))
        cut = os.path.join(self.work, "cut.camcap")
        with open(cut, "wb") as f:
            f.write(data[:len(data) * 2 // 3])
        code, out, err = capture("show", "--json", cut)
        self.assertEqual(code, EXIT_OK, err)
        self.assertIn("cut short", err)
        shown = json.loads(out)
        self.assertGreater(len(shown), 0)
        self.assertLess(len(shown), whole)

    # --- replay -------------------------------------------------------------

    def replay(self, service_binary, *args):
        """Replays the client's recording against a fresh service."""
        system = System(service_binary=service_binary)
        try:
            return capture("replay", self.client_file, "--instance", "default", *args, env=system.env)
        finally:
            system.close()

    def test_replay_against_the_same_implementation_differs_nowhere(self):
        code, out, err = self.replay(None, "--json")
        self.assertEqual(code, EXIT_OK, out + err)
        report = json.loads(out)
        self.assertEqual(report["differences"], [])
        # The manager's calls are skipped, with the reason; every other is sent.
        skipped = {s["method"] for s in report["skipped"]}
        self.assertEqual(skipped, {"get", "debugDump"}, report["skipped"])
        self.assertEqual(report["replayed"], report["calls"] - len(report["skipped"]))
        self.assertGreaterEqual(report["replayed"], len(CLIENT_METHODS))

    def test_replay_against_a_planted_answer_names_the_field(self):
        recorded = self.recorded_result("getCopybitDefaultOutFormat", "format")
        code, out, err = self.replay(PLANTED, "--json")
        self.assertEqual(code, EXIT_DIFFERENT, out + err)
        report = json.loads(out)
        self.assertEqual(report["differences"],
                         [{"method": "getCopybitDefaultOutFormat", "call": 1, "thread": 1, "field": "result.format",
                           "recorded": str(recorded), "now": str(recorded + 1)}])
        # The text form: one line per differing field.
        code, out, err = self.replay(PLANTED)
        self.assertEqual(code, EXIT_DIFFERENT, err)
        self.assertIn(f"getCopybitDefaultOutFormat #1 result.format: recorded {recorded}, now {recorded + 1}\n", out)

    # --- diff ---------------------------------------------------------------

    def test_diff_finds_the_one_changed_reply(self):
        recorded = self.recorded_result("getCopybitDefaultOutFormat", "format")
        code, out, err = capture("diff", self.client_file, self.planted_client_file)
        self.assertEqual(code, EXIT_DIFFERENT, err)
        self.assertEqual(out, f"getCopybitDefaultOutFormat #1 result.format: A {recorded}, B {recorded + 1}\n")
        code, out, err = capture("diff", self.client_file, self.client_file)
        self.assertEqual((code, out), (EXIT_OK, ""), err)

    # --- errors -------------------------------------------------------------

    def test_errors_have_their_exit_codes(self):
        not_a_capture = os.path.join(self.work, "not-a-capture")
        with open(not_a_capture, "w") as f:
            f.write("hello\n")
        cases = [
            (("show",), EXIT_USAGE, "needs at least one FILE"),
            (("show", "--pid", "x", self.client_file), EXIT_USAGE, "--pid wants a process id"),
            (("frobnicate",), EXIT_USAGE, "unknown command"),
            (("replay", self.client_file), EXIT_USAGE, "--instance"),
            (("diff", self.client_file), EXIT_USAGE, "diff A B"),
            (("show", not_a_capture), EXIT_BAD_FILE, not_a_capture),
            (("show", os.path.join(self.work, "missing")), EXIT_BAD_FILE, "missing"),
        ]
        for args, expected, message in cases:
            with self.subTest(args=args):
                code, _, err = capture(*args)
                self.assertEqual(code, expected, err)
                self.assertIn(message, err)
        # No service manager in a fresh runtime directory: the instance cannot be reached.
        empty = tempfile.mkdtemp(prefix="camres-capture-empty.")
        try:
            p = subprocess.run([os.path.join(lshal_test.BIN, "camres-capture"), "replay", self.client_file,
                                "--instance", "default"], env={**private_env(empty), "CAMRES_SERVICE_WAIT_MS": "0"},
                               capture_output=True, text=True, timeout=RUN_TIMEOUT)
        finally:
            shutil.rmtree(empty, ignore_errors=True)
        self.assertEqual(p.returncode, EXIT_NO_INSTANCE, p.stderr)


if __name__ == "__main__":
    lshal_test.BIN, lshal_test.LIB, PLANTED = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
