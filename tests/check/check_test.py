#!/usr/bin/env python3
"""camres-check against a real system: hwservicemanager, the sample 1.6
service and services with one planted fault each run as separate processes
in a private runtime directory, and the tool is run as a user would run it.
Checks that the sample passes on both roads, that each planted fault is
reported by the check that names it and by no other, the JUnit file against
the text of the same run, the exit codes, and death and restart.

usage: check_test.py BIN_DIR SAMPLE_LIB_DIR PLANTED_LIB_DIR
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ElementTree

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import camres_proc  # noqa: E402
from camres_proc import PrivateSystem, has_sanitizer_report  # noqa: E402

BIN = SAMPLE_LIB = PLANTED_LIB = None
PACKAGE = "vendor.tavro.hardware.camera.camResource"
DESCRIPTOR = PACKAGE + "@1.6::IHwCameraResourceService"
V15 = PACKAGE + "@1.5::IHwCameraResourceService"
SERVICE = "vendor.tavro.hardware.camera.camResource@1.6-service"

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_NO_MANAGER, EXIT_UNKNOWN_INSTANCE = 0, 1, 2, 3, 4
# Runs of the tool check every method of several instances: bounded more
# generously than one program's start; the per-call bound of the tool is
# raised to match.
RUN_TIMEOUT = 240
CALL_TIMEOUT_MS = "20000"

# What a 1.6 instance is checked for, in the tool's order.
CHECKS_16 = ["interfaceDescriptor", "interfaceChain", "getHashChain", "ping", "getDebugInfo",
             "isCopybitSupportedOutFormat", "getCopybitDefaultOutFormat", "getCopybitOutUsage", "jpegencode",
             "copybit", "jpegOpenClient", "jpegCloseClient", "connect", "disconnect", "offLineAlgoQueryCap",
             "offLineAlgoInit", "offLineAlgoProcess", "offLineAlgoDeinit", "getORBService", "getMatcherService",
             "createAlgoService", "getDceService"] + [f"castFrom@1.{k}" for k in range(7)] + ["deathAndRestart"]

# The planted faults (tests/check/PlantedFaults.cpp): the checks each makes
# fail on the binder road and on the passthrough road, and a piece of every
# failure's message. Every other check must pass or be skipped.
#
# A descriptor of 1.5 makes the platform serve the object through the 1.5
# stub, which does not know getDceService: that failure is the fault's
# consequence, and says so. On every road the platform keeps the first of
# two result callbacks and drops the second, so no client sees that fault.
FAULTS = [
    ("wrong-descriptor", {"interfaceDescriptor": "@1.5::IHwCameraResourceService",
                          "getDceService": "see that check"},
     {"interfaceDescriptor": "@1.5::IHwCameraResourceService"}),
    ("callback-never-called", {"jpegencode": "never called"}, {"jpegencode": "never called"}),
    ("callback-twice", {}, {}),
    ("unstable-getter", {"getCopybitDefaultOutFormat": "changed between calls"},
     {"getCopybitDefaultOutFormat": "changed between calls"}),
    ("wrong-subservice", {"getDceService": "orbService@1.0::IHwORBService"},
     {"getDceService": "orbService@1.0::IHwORBService"}),
]


def private_env(runtime_dir, lib):
    return camres_proc.private_env(runtime_dir, lib, drop=("CAMRES_MANIFEST",))


class System(PrivateSystem):
    """hwservicemanager, the sample service as "default" and one service per
    planted fault, with a manifest that declares "inproc" and "<fault>-inproc"
    passthrough and "declared-only" as a service that never registers."""

    def __init__(self, faults=(), passthrough_only=()):
        self.faults = faults
        self.passthrough_only = passthrough_only
        self.services = {}
        super().__init__(BIN, "camres-check-test.", stop_timeout=RUN_TIMEOUT)

    def populate(self):
        self.sample_env = private_env(self.dir, SAMPLE_LIB)
        self.planted_env = private_env(self.dir, PLANTED_LIB)
        with open(os.path.join(self.dir, "manifest"), "w") as f:
            f.write(f"{DESCRIPTOR}/inproc passthrough\n")
            f.write(f"{DESCRIPTOR}/declared-only hwbinder\n")
            f.write(f"{V15}/v15 passthrough\n")
            for fault in [*self.faults, *self.passthrough_only]:
                f.write(f"{DESCRIPTOR}/{fault}-inproc passthrough\n")
        self.manager = self.start_manager(self.sample_env)
        self.services["default"] = self.start_service("default", self.sample_env)
        # 1.5 as a process: tests/transport/TestCameraImplV15.cpp's object.
        self.services["legacy"] = self.start(
            "service legacy", [os.path.join(BIN, "check_any_version_service"), V15, "legacy"], "ready pid=",
            self.planted_env)
        for fault in self.faults:
            self.services[fault] = self.start_service(fault, self.planted_env)


def camres_check(env, *args):
    """Runs the tool; returns (exit code, stdout, stderr)."""
    p = subprocess.run([os.path.join(BIN, "camres-check"), *args], env=env, capture_output=True, text=True,
                       errors="replace", timeout=RUN_TIMEOUT)
    if has_sanitizer_report(p.stderr):
        raise AssertionError(f"sanitizer report from camres-check {' '.join(args)}:\n{p.stderr}")
    return p.returncode, p.stdout, p.stderr


class CheckTestCase(unittest.TestCase):
    FAULTS = ()
    PASSTHROUGH_ONLY = ()

    @classmethod
    def setUpClass(cls):
        cls.system = System(cls.FAULTS, cls.PASSTHROUGH_ONLY)

    @classmethod
    def tearDownClass(cls):
        system = cls.system
        system.close()
        system.assert_no_sanitizer_reports()

    def run_json(self, env, *args, expect):
        code, out, err = camres_check(env, "--json", "--timeout", CALL_TIMEOUT_MS, *args)
        self.assertEqual(code, expect, f"camres-check --json {' '.join(args)}\nstdout:{out}\nstderr:{err}")
        return json.loads(out)

    def verdicts(self, instance):
        return {c["name"]: c["result"] for c in instance["checks"]}

    def assert_only_failures(self, instance, expected):
        """`expected` maps each check that must fail to a piece of its message;
        every other check passed or was skipped."""
        checks = {c["name"]: c for c in instance["checks"]}
        failed = {name for name, c in checks.items() if c["result"] == "fail"}
        self.assertEqual(failed, set(expected),
                         f"{instance['name']}: failed checks\n" +
                         "\n".join(f"  {n}: {checks[n]['message']}" for n in sorted(failed)))
        for name, piece in expected.items():
            self.assertIn(piece, checks[name]["message"], f"{instance['name']}: {name}")
        self.assertEqual(instance["failed"], len(expected))


class SampleService(CheckTestCase):
    """The sample implementation on both roads, the instance list of --all,
    versions other than 1.6, and the exit codes."""

    def test_sample_passes_every_check_on_both_roads(self):
        doc = self.run_json(self.system.sample_env, "default", "inproc", expect=EXIT_OK)
        by_name = {i["name"]: i for i in doc["instances"]}
        self.assertEqual(list(by_name), [DESCRIPTOR + "/default", DESCRIPTOR + "/inproc"])
        remote, local = by_name[DESCRIPTOR + "/default"], by_name[DESCRIPTOR + "/inproc"]
        self.assertEqual(remote["transport"], "hwbinder")
        self.assertEqual(remote["pid"], self.system.services["default"].proc.pid)
        self.assertEqual(local["transport"], "passthrough")
        self.assertNotEqual(local["pid"], remote["pid"])
        for instance in (remote, local):
            self.assertEqual([c["name"] for c in instance["checks"]], CHECKS_16)
            verdicts = self.verdicts(instance)
            self.assertEqual({n for n, v in verdicts.items() if v != "pass"}, {"deathAndRestart"})
            self.assertEqual(verdicts["deathAndRestart"], "skip")
            self.assertEqual((instance["passed"], instance["failed"], instance["skipped"]), (len(CHECKS_16) - 1, 0, 1))
        self.assertEqual((doc["passed"], doc["failed"], doc["skipped"]), (2 * (len(CHECKS_16) - 1), 0, 2))
        # The sub-services live where the object does.
        sub = {c["name"]: c["message"] for c in remote["checks"]}["getDceService"]
        self.assertIn("a remote " + PACKAGE + ".dceService@1.0::IHwDceService", sub)
        sub = {c["name"]: c["message"] for c in local["checks"]}["getDceService"]
        self.assertIn("an in-process " + PACKAGE + ".dceService@1.0::IHwDceService", sub)

    def test_all_checks_registered_and_declared_instances(self):
        doc = self.run_json(self.system.sample_env, "--all", expect=EXIT_FAILED)
        by_name = {i["name"]: i for i in doc["instances"]}
        self.assertEqual(sorted(by_name), sorted([DESCRIPTOR + "/" + n for n in ("default", "inproc", "declared-only")] +
                                                 [V15 + "/v15", V15 + "/legacy"]))
        # The service registers under all seven versions: checked once, as 1.6.
        self.assertEqual(by_name[DESCRIPTOR + "/default"]["failed"], 0)
        self.assertEqual(by_name[DESCRIPTOR + "/inproc"]["failed"], 0)
        declared = by_name[DESCRIPTOR + "/declared-only"]
        self.assertEqual([(c["name"], c["result"]) for c in declared["checks"]], [("reach", "fail")])
        self.assertIn("nothing is registered", declared["checks"][0]["message"])

    def test_a_version_15_implementation_is_held_to_15_on_both_roads(self):
        doc = self.run_json(self.system.planted_env, V15 + "/legacy", V15 + "/v15", expect=EXIT_OK)
        remote, local = doc["instances"]
        self.assertEqual(remote["transport"], "hwbinder")
        self.assertEqual(remote["pid"], self.system.services["legacy"].proc.pid)
        # The 1.5 library has no passthrough wrapper: the loaded object is checked.
        self.assertEqual(local["transport"], "passthrough, unwrapped")
        for instance in (remote, local):
            checks = {c["name"]: c for c in instance["checks"]}
            self.assertEqual(list(checks), CHECKS_16)
            self.assertEqual(checks["getDceService"]["result"], "skip")
            self.assertIn("came with 1.6", checks["getDceService"]["message"])
            self.assertEqual(checks["createAlgoService"]["result"], "pass")
            self.assertIn("7 entries, " + V15, checks["interfaceChain"]["message"])
            self.assertEqual(checks["castFrom@1.6"]["result"], "pass")
            self.assertIn("null", checks["castFrom@1.6"]["message"])
            self.assertEqual(checks["castFrom@1.5"]["result"], "pass")
            self.assertIn("back to 1.6 null", checks["castFrom@1.5"]["message"])
            self.assertEqual(instance["failed"], 0)

    def test_exit_codes(self):
        env = self.system.sample_env
        empty = tempfile.mkdtemp(prefix="camres-check-empty.")
        self.addCleanup(shutil.rmtree, empty, True)
        no_manager = private_env(empty, SAMPLE_LIB)
        cases = [
            ("no instance", env, [], EXIT_USAGE, "name an INSTANCE"),
            ("instances and --all", env, ["default", "--all"], EXIT_USAGE, "--all"),
            ("json and junit", env, ["default", "--json", "--junit", os.path.join(empty, "x.xml")], EXIT_USAGE,
             "exclude"),
            ("unknown option", env, ["default", "--fast"], EXIT_USAGE, "--fast"),
            ("bad timeout", env, ["default", "--timeout", "0"], EXIT_USAGE, "--timeout"),
            ("bad restart timeout", env, ["default", "--restart-timeout", "soon"], EXIT_USAGE, "soon"),
            ("another interface", env, ["android.hidl.base@1.0::IBase/default"], EXIT_USAGE, "not a version"),
            ("unknown instance", env, ["defualt"], EXIT_UNKNOWN_INSTANCE, "did you mean default"),
            ("no manager, --all", no_manager, ["--all"], EXIT_NO_MANAGER, empty),
            ("no manager, named", no_manager, ["default"], EXIT_NO_MANAGER, empty),
        ]
        for label, case_env, args, code, piece in cases:
            with self.subTest(label):
                got, out, err = camres_check(case_env, *args)
                self.assertEqual(got, code, f"{args}\nstdout:{out}\nstderr:{err}")
                self.assertIn(piece, err)
                self.assertEqual(out, "", "nothing is checked")
        got, out, _ = camres_check(env, "--version")
        self.assertEqual(got, EXIT_OK)
        self.assertRegex(out, r"^camres-check \d+\.\d+\.\d+\n$")


class StoppedService(CheckTestCase):
    """A service that does not answer at all costs the tool one bound."""

    def test_a_stopped_service_costs_one_bound(self):
        stopped = self.system.start_service("stopped", self.system.sample_env)
        os.kill(stopped.proc.pid, signal.SIGSTOP)
        try:
            for args in (["stopped"], ["--all"]):
                code, out, err = camres_check(self.system.sample_env, "--json", "--timeout", "3000", *args)
                self.assertEqual(code, EXIT_FAILED, f"{args}\nstdout:{out}\nstderr:{err}")
                by_name = {i["name"]: i for i in json.loads(out)["instances"]}
                checks = by_name[DESCRIPTOR + "/stopped"]["checks"]
                self.assertEqual([(c["name"], c["result"]) for c in checks], [("reach", "fail")])
                self.assertIn("interfaceChain did not return within 3000 ms: no check was run", checks[0]["message"])
                if args == ["--all"]:
                    self.assertEqual(by_name[DESCRIPTOR + "/default"]["failed"], 0)
        finally:
            os.kill(stopped.proc.pid, signal.SIGCONT)
            stopped.stop()


class PlantedFaults(CheckTestCase):
    FAULTS = [f[0] for f in FAULTS] + ["hung-call"]
    PASSTHROUGH_ONLY = ["garbled-descriptor"]

    def test_each_fault_fails_the_check_that_names_it_on_both_roads(self):
        for fault, on_binder, on_passthrough in FAULTS:
            with self.subTest(fault):
                failing = bool(on_binder or on_passthrough)
                doc = self.run_json(self.system.planted_env, fault, fault + "-inproc",
                                    expect=EXIT_FAILED if failing else EXIT_OK)
                remote, local = doc["instances"]
                self.assertEqual(remote["transport"], "hwbinder")
                self.assertEqual(remote["pid"], self.system.services[fault].proc.pid)
                self.assertTrue(local["transport"].startswith("passthrough"))
                self.assert_only_failures(remote, on_binder)
                self.assert_only_failures(local, on_passthrough)

    def test_a_hung_call_fails_its_check_and_the_tool_goes_on(self):
        # Each road costs one bound; every other call must return within it.
        code, out, err = camres_check(self.system.planted_env, "--json", "--timeout", "5000", "hung-call",
                                      "hung-call-inproc")
        self.assertEqual(code, EXIT_FAILED, f"stdout:{out}\nstderr:{err}")
        for instance in json.loads(out)["instances"]:
            self.assert_only_failures(instance, {"getCopybitOutUsage": "did not return within 5000 ms"})
            # It stopped at the first hung call: the service keeps its other threads.
            message = {c["name"]: c["message"] for c in instance["checks"]}["getCopybitOutUsage"]
            self.assertEqual(message.count("did not return"), 1, message)

    def test_junit_file_matches_the_text_of_the_same_run(self):
        junit = os.path.join(self.system.dir, "report.xml")
        code, out, err = camres_check(self.system.planted_env, "--timeout", CALL_TIMEOUT_MS, "--junit", junit,
                                      "unstable-getter", "callback-never-called-inproc", "wrong-descriptor")
        self.assertEqual(code, EXIT_FAILED, f"stdout:{out}\nstderr:{err}")
        # The text: a header line per instance, "  VERDICT  name[: message]" per check.
        text = {}
        current = None
        for line in out.splitlines():
            if not line.startswith("  "):
                current = line.split(" (")[0]
                text[current] = []
                continue
            verdict, rest = line.strip().split("  ", 1)
            name, _, message = rest.partition(": ")
            text[current].append((name, verdict, message))
        text.pop(out.splitlines()[-1].split(" (")[0])  # the total line
        root = ElementTree.parse(junit).getroot()
        self.assertEqual(root.tag, "testsuites")
        suites = root.findall("testsuite")
        self.assertEqual([s.get("name") for s in suites], list(text))
        total = {"tests": 0, "failures": 0, "skipped": 0}
        for suite in suites:
            rows = text[suite.get("name")]
            cases = suite.findall("testcase")
            self.assertEqual([c.get("name") for c in cases], [r[0] for r in rows])
            for case, (name, verdict, message) in zip(cases, rows):
                failure, skipped = case.find("failure"), case.find("skipped")
                want = {"PASS": (None, None), "FAIL": (message, None), "SKIP": (None, message)}[verdict]
                got = (failure.get("message") if failure is not None else None,
                       skipped.get("message") if skipped is not None else None)
                self.assertEqual(got, want, f"{suite.get('name')}: {name}")
                self.assertEqual(case.get("classname"), suite.get("name"))
            counts = {"tests": len(rows), "failures": sum(r[1] == "FAIL" for r in rows),
                      "skipped": sum(r[1] == "SKIP" for r in rows)}
            for key, value in counts.items():
                self.assertEqual(int(suite.get(key)), value, f"{suite.get('name')} {key}")
                total[key] += value
            self.assertEqual(suite.get("errors"), "0")
        for key, value in total.items():
            self.assertEqual(int(root.get(key)), value, key)
        # One per fault, and the wrong descriptor's consequence on the binder road.
        self.assertEqual(total["failures"], 4)


    def test_reports_stay_well_formed_whatever_a_service_says(self):
        junit = os.path.join(self.system.dir, "garbled.xml")
        code, out, err = camres_check(self.system.planted_env, "--timeout", CALL_TIMEOUT_MS, "--junit", junit,
                                      "garbled-descriptor-inproc")
        self.assertEqual(code, EXIT_FAILED, f"stdout:{out}\nstderr:{err}")
        suite = ElementTree.parse(junit).getroot().find("testsuite")
        failures = [(c.get("name"), c.find("failure").get("message")) for c in suite.findall("testcase")
                    if c.find("failure") is not None]
        self.assertEqual([name for name, _ in failures], ["interfaceDescriptor"])
        # The bytes that are no UTF-8 come out as U+FFFD, the rest as they were.
        self.assertIn("vendor.tavro\ufffd\ufffd<&>\"' camResource", failures[0][1])
        doc = self.run_json(self.system.planted_env, "garbled-descriptor-inproc", expect=EXIT_FAILED)
        self.assert_only_failures(doc["instances"][0], {"interfaceDescriptor": "vendor.tavro\ufffd\ufffd<&>"})


class DeathAndRestart(CheckTestCase):
    """--destructive: the tool kills the service, sees its death and waits for
    the restart that a supervisor here makes; without one it says so."""

    def setUp(self):
        self.stopping = threading.Event()
        self.restarts = []
        self.supervisor = None

    def supervise(self, daemon):
        # Restarts the service whenever it ends, until told to stop.
        def run():
            current = daemon
            while True:
                current.proc.wait()
                if self.stopping.is_set():
                    return
                current = self.system.start_service("default", self.system.sample_env)
                self.restarts.append(current.proc.pid)
        self.supervisor = threading.Thread(target=run, daemon=True)
        self.supervisor.start()

    def tearDown(self):
        self.stopping.set()
        if self.supervisor is not None:
            # Wakes it if it waits on a live service.
            for d in self.system.daemons:
                if d.name == "service default" and d.proc.poll() is None:
                    d.proc.send_signal(signal.SIGTERM)
            self.supervisor.join(RUN_TIMEOUT)
            self.assertFalse(self.supervisor.is_alive())

    def test_kill_death_notice_restart_and_check_again(self):
        old = self.system.services["default"]
        self.supervise(old)
        doc = self.run_json(self.system.sample_env, "--destructive", "--restart-timeout", "60000", "default", "inproc",
                            expect=EXIT_OK)
        remote, local = doc["instances"]
        death = {c["name"]: c for c in remote["checks"]}["deathAndRestart"]
        self.assertEqual(death["result"], "pass", death["message"])
        self.assertEqual(old.proc.wait(timeout=RUN_TIMEOUT), -signal.SIGKILL)
        self.assertEqual(len(self.restarts), 1)
        self.assertIn(f"pid {old.proc.pid} killed", death["message"])
        self.assertIn(f"pid {self.restarts[0]} registered", death["message"])
        self.assertEqual(remote["pid"], old.proc.pid)
        passthrough = {c["name"]: c for c in local["checks"]}["deathAndRestart"]
        self.assertEqual(passthrough["result"], "skip")
        self.assertIn("passthrough", passthrough["message"])

    def test_a_service_that_does_not_come_back_fails_the_check(self):
        running = [d for d in self.system.daemons if d.name == "service default" and d.proc.poll() is None]
        self.assertEqual(len(running), 1)
        # The bound is what this case waits for: nothing restarts it.
        doc = self.run_json(self.system.sample_env, "--destructive", "--restart-timeout", "2000", "default",
                            expect=EXIT_FAILED)
        death = {c["name"]: c for c in doc["instances"][0]["checks"]}["deathAndRestart"]
        self.assertEqual(death["result"], "fail")
        self.assertIn("was not registered again within 2000 ms", death["message"])
        self.assertIn("death notice after", death["message"])
        self.assertEqual(running[0].proc.wait(timeout=RUN_TIMEOUT), -signal.SIGKILL)
        # Back for the other case of this class.
        self.system.services["default"] = self.system.start_service("default", self.system.sample_env)


if __name__ == "__main__":
    BIN, SAMPLE_LIB, PLANTED_LIB = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0], "-v"])
