#!/usr/bin/env python3
"""The Chrome trace export across processes, and camres-trace-merge.

A service and a client, each writing its own file, give sections that line
up on one time axis: every client section of a call encloses the service's
server section of that call. Also when both are given one CAMRES_TRACE_FILE
without %p: each process then writes its own file, named with its pid, and
says so on stderr. camres-trace-merge puts the files together, reads a file
cut short by a kill up to its last whole event, and refuses what is no trace.

usage: trace_test.py BIN_DIR LIB_DIR
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import lshal_test  # noqa: E402
from lshal_test import READY_TIMEOUT, RUN_TIMEOUT, System  # noqa: E402

PREFIX = "HIDL::IHwCameraResourceService::getDceService::"
SECTION = re.compile(r"^HIDL::(.*)::(client|server|passthrough)$")


def spans(events):
    """(name, pid, tid, begin, end) of every closed section, pairing B and E
    per thread as the trace viewers do."""
    stacks, out = {}, []
    for e in events:
        key = (e.get("pid"), e.get("tid"))
        if e["ph"] == "B":
            stacks.setdefault(key, []).append(e)
        elif e["ph"] == "E":
            stack = stacks.get(key)
            if stack:
                b = stack.pop()
                out.append((b["name"], key[0], key[1], b["ts"], e["ts"]))
    return out


def load(path):
    with open(path) as f:
        return json.load(f)


def count_sections(path, suffix):
    """Closed sections ending in `suffix` in the file, or None while the file
    does not parse (the writer may be in the middle of a block)."""
    try:
        doc = load(path)
    except (OSError, ValueError):
        return None
    return sum(1 for s in spans(doc["traceEvents"]) if s[0].endswith(suffix))


def wait_for_sections(path, suffix, count):
    """Waits until the file of a running process holds `count` sections ending
    in `suffix`. The process writes its buffered events some milliseconds
    after they happen; there is no event to wait on but the file itself."""
    deadline = time.monotonic() + READY_TIMEOUT
    while time.monotonic() < deadline:
        got = count_sections(path, suffix)
        if got is not None and got >= count:
            return
        time.sleep(0.02)
    raise AssertionError(f"{path}: fewer than {count} {suffix!r} sections within {READY_TIMEOUT}s")


def merge(*args):
    p = subprocess.run([os.path.join(lshal_test.BIN, "camres-trace-merge"), *args], capture_output=True,
                       text=True, timeout=RUN_TIMEOUT)
    return p.returncode, p.stdout, p.stderr


class TraceTestCase(unittest.TestCase):
    def setUp(self):
        self.trace_dir = tempfile.mkdtemp(prefix="camres-trace-test.")
        self.addCleanup(shutil.rmtree, self.trace_dir, True)

    def run_client(self, env):
        client = subprocess.run([os.path.join(lshal_test.BIN, "camres-sample-client"), "default",
                                 "--passthrough", "inproc"],
                                env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(client.returncode, 0, client.stdout + client.stderr)
        return client

    def assert_own_file(self, path, pid):
        """One process per file, the process named, every thread with events
        named; returns the file's events."""
        events = load(path)["traceEvents"]
        self.assertEqual({e["pid"] for e in events}, {pid}, f"{path}: one process per file")
        self.assertTrue(any(e["ph"] == "M" and e["name"] == "process_name" for e in events), path)
        named = {e["tid"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
        traced = {e["tid"] for e in events if e["ph"] in ("B", "E")}
        self.assertLessEqual(traced, named, f"{path}: threads with events but no name record")
        return events


class TraceAcrossProcesses(TraceTestCase):
    def test_client_and_server_sections_line_up(self):
        system = System(service_env={"CAMRES_TRACE_DIR": self.trace_dir})
        try:
            env = {**system.env, "CAMRES_TRACE_DIR": self.trace_dir}
            self.run_client(env)
            service_files = glob.glob(os.path.join(self.trace_dir, f"*-{system.service_pid}.trace.json"))
            self.assertEqual(len(service_files), 1, service_files)
            wait_for_sections(service_files[0], PREFIX + "server", 1)
            # In ps, too (the kernel keeps 15 bytes of the name).
            comms = []
            for task in glob.glob(f"/proc/{system.service_pid}/task/*/comm"):
                with open(task) as f:
                    comms.append(f.read().strip())
            expected = f"HwBinder:{system.service_pid}_"[:15]
            self.assertTrue(any(c.startswith(expected) for c in comms), comms)
        finally:
            system.close()  # killed: the file holds what the service wrote before
        files = sorted(glob.glob(os.path.join(self.trace_dir, "*.trace.json")))
        self.assertEqual(len(files), 2, files)
        events = []
        for path in files:
            doc = load(path)
            pids = {e["pid"] for e in doc["traceEvents"]}
            self.assertEqual(len(pids), 1, f"{path}: one process per file")
            self.assertTrue(any(e["ph"] == "M" and e["name"] == "process_name" for e in doc["traceEvents"]))
            events += doc["traceEvents"]
        all_spans = spans(events)

        def one(suffix):
            found = [s for s in all_spans if s[0] == PREFIX + suffix]
            self.assertEqual(len(found), 1, f"{suffix}: {found}")
            return found[0]

        client_span, server_span, passthrough_span = one("client"), one("server"), one("passthrough")
        self.assertEqual(server_span[1], system.service_pid)
        # The service's pool threads carry the device's names: every thread
        # with events but its main one (which joined the pool) is one of them.
        names = {e["tid"]: e["args"]["name"] for e in events
                 if e["ph"] == "M" and e["name"] == "thread_name" and e["pid"] == system.service_pid}
        traced = {e["tid"] for e in events if e["ph"] in ("B", "E") and e["pid"] == system.service_pid}
        for tid in traced - {system.service_pid}:
            self.assertRegex(names.get(tid, ""), rf"^HwBinder:{system.service_pid}_[0-9A-F]+$")
        self.assertNotEqual(client_span[1], server_span[1])
        self.assertEqual(passthrough_span[1], client_span[1], "passthrough runs in the client")
        self.assertLessEqual(client_span[3], server_span[3])
        self.assertLessEqual(server_span[4], client_span[4])
        self.assertLess(client_span[4], passthrough_span[3], "the passthrough calls come after")

    def test_one_file_name_for_two_processes_gives_two_files_that_merge(self):
        given = os.path.join(self.trace_dir, "camres.trace.json")
        system = System(service_env={"CAMRES_TRACE_FILE": given})
        try:
            client = self.run_client({**system.env, "CAMRES_TRACE_FILE": given})
            service_file = os.path.join(self.trace_dir, f"camres-{system.service_pid}.trace.json")
            client_files = [f for f in glob.glob(os.path.join(self.trace_dir, "camres-*.trace.json"))
                            if f != service_file]
            self.assertEqual(len(client_files), 1, client_files)
            client_file = client_files[0]
            client_pid = int(re.search(r"camres-(\d+)\.trace\.json$", client_file).group(1))
            # Each process names the file it actually writes, in one line.
            notice = [line for line in client.stderr.splitlines() if line.startswith("camres-trace: ")]
            self.assertEqual(len(notice), 1, client.stderr)
            self.assertIn(client_file, notice[0])
            self.assertIn(str(client_pid), notice[0])
            client_calls = count_sections(client_file, "::client")
            self.assertGreater(client_calls, 1)
            wait_for_sections(service_file, "::server", client_calls)
        finally:
            system.close()
        service_text = system.daemons[-1].text()
        self.assertTrue(any(line.startswith("camres-trace: ") and service_file in line
                            for line in service_text.splitlines()), service_text)
        self.assertFalse(os.path.exists(given), "nobody writes the shared name itself")

        client_events = self.assert_own_file(client_file, client_pid)
        self.assert_own_file(service_file, system.service_pid)
        main_names = [e["args"]["name"] for e in client_events
                      if e["ph"] == "M" and e["name"] == "thread_name" and e["tid"] == client_pid]
        self.assertEqual(main_names, ["camres-sample-client"[:15]], "the main thread carries the program's name")

        merged = os.path.join(self.trace_dir, "merged.json")
        code, out, err = merge("-o", merged, client_file, service_file)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "")
        doc = load(merged)
        self.assertEqual(set(doc), {"displayTimeUnit", "traceEvents"})
        self.assertEqual(doc["displayTimeUnit"], "ms")
        self.assertEqual(doc["traceEvents"], load(client_file)["traceEvents"] + load(service_file)["traceEvents"])

        # Every call's client section encloses its server section: the i-th
        # client section of a method with the i-th server section of it.
        by_method = {}
        for name, pid, _tid, begin, end in spans(doc["traceEvents"]):
            m = SECTION.match(name)
            if m and m.group(2) != "passthrough":
                by_method.setdefault(m.group(1), {}).setdefault(m.group(2), []).append((begin, end, pid))
        self.assertGreater(len(by_method), 1)
        for method, sides in by_method.items():
            clients = sorted(sides.get("client", []))
            servers = sorted(sides.get("server", []))
            self.assertEqual(len(clients), len(servers), method)
            for (cb, ce, cpid), (sb, se, spid) in zip(clients, servers):
                self.assertEqual((cpid, spid), (client_pid, system.service_pid), method)
                self.assertLessEqual(cb, sb, method)
                self.assertLessEqual(se, ce, method)


class TraceMerge(TraceTestCase):
    """camres-trace-merge on files at hand: one run of the client (no
    service needed; its passthrough calls trace in its own process)."""

    def client_file(self):
        system = System()
        try:
            self.run_client({**system.env, "CAMRES_TRACE_DIR": self.trace_dir})
        finally:
            system.close()
        files = glob.glob(os.path.join(self.trace_dir, "*.trace.json"))
        self.assertEqual(len(files), 1, files)
        return files[0]

    def test_a_file_cut_inside_its_events_gives_its_whole_events(self):
        full = self.client_file()
        events = load(full)["traceEvents"]
        self.assertGreater(len(events), 10)
        with open(full, "rb") as f:
            text = f.read()
        # Cut in the middle of an event, as a kill in the middle of a block
        # leaves it, and right behind one (the closing brackets missing).
        middle = text.index(b'"ph"', len(text) // 2)
        behind = text.rindex(b"}", 0, middle) + 1
        for name, cut in (("middle", middle), ("behind", behind)):
            with self.subTest(cut=name):
                cut_file = os.path.join(self.trace_dir, f"cut-{name}.json")
                with open(cut_file, "wb") as f:
                    f.write(text[:cut])
                code, out, err = merge(cut_file)
                self.assertEqual(code, 0, err)
                self.assertIn("warning", err)
                self.assertIn(cut_file, err)
                got = json.loads(out)["traceEvents"]
                self.assertGreater(len(got), 0)
                self.assertLess(len(got), len(events))
                self.assertEqual(got, events[:len(got)], "whole events, in their order")

    def test_failed_lists_the_failed_calls_of_every_file(self):
        good = self.client_file()
        code, out, err = merge("--failed", good)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "0 failed calls\n", "a run without failures")
        failing = os.path.join(self.trace_dir, "failing.json")
        with open(failing, "w") as f:
            json.dump({"traceEvents": [
                {"name": "HIDL::IA::open::client", "ph": "B", "ts": 5.0, "pid": 41, "tid": 42},
                {"name": "call failed", "ph": "i", "s": "t", "ts": 6.5, "pid": 41, "tid": 42,
                 "args": {"side": "client", "interface": "x@1.0::IA", "code": 3, "method": "3",
                          "status": "DEAD_OBJECT"}},
                {"ph": "E", "ts": 7.0, "pid": 41, "tid": 42}]}, f)
        merged = os.path.join(self.trace_dir, "merged.out")
        code, out, err = merge("--failed", "-o", merged, good, failing)
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[-1], "1 failed call")
        self.assertEqual(len(lines), 2, out)
        self.assertIn("pid 41 tid 42  client  x@1.0::IA::3  DEAD_OBJECT  in HIDL::IA::open::client", lines[0])
        # -o still writes the merged file, with both files' events.
        self.assertEqual(len(load(merged)["traceEvents"]), len(load(good)["traceEvents"]) + 3)

    def test_directory_input_and_errors(self):
        full = self.client_file()
        merged = os.path.join(self.trace_dir, "all.json")
        # A directory stands for its *.json files; the output inside it is
        # left out, so the merge can be repeated.
        for _ in range(2):
            code, _, err = merge("-o", merged, self.trace_dir)
            self.assertEqual(code, 0, err)
            self.assertEqual(load(merged)["traceEvents"], load(full)["traceEvents"])

        not_trace = os.path.join(self.trace_dir, "other.json")
        with open(not_trace, "w") as f:
            f.write('{"something": [1, 2]}\n')
        broken = os.path.join(self.trace_dir, "broken.txt")
        with open(broken, "w") as f:
            f.write('{"traceEvents": [{"ph": "B"} {"ph": "E"}]}\n')
        before = os.path.getmtime(merged), os.path.getsize(merged)
        for args, expected, says in (
                (["-o", merged, full, not_trace], 1, "not a trace file"),
                (["-o", merged, broken], 1, "not a trace file"),
                (["-o", merged, os.path.join(self.trace_dir, "missing.json")], 1, "missing.json"),
                ([], 2, "usage"),
                (["-o"], 2, "usage"),
                (["--bogus", full], 2, "usage")):
            with self.subTest(args=args):
                code, out, err = merge(*args)
                self.assertEqual(code, expected, err)
                self.assertIn(says, err)
                self.assertEqual(out, "")
        self.assertEqual((os.path.getmtime(merged), os.path.getsize(merged)), before,
                         "a failed merge leaves the earlier output alone")


if __name__ == "__main__":
    lshal_test.BIN, lshal_test.LIB = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
