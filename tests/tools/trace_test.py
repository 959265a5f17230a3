#!/usr/bin/env python3
"""The Chrome trace export across processes: a service and a client, each
writing its own file (CAMRES_TRACE_DIR), give sections that line up on one
time axis: the server section of getDceService lies inside the client's.

usage: trace_test.py BIN_DIR LIB_DIR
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
from lshal_test import RUN_TIMEOUT, System  # noqa: E402

PREFIX = "HIDL::IHwCameraResourceService::getDceService::"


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


class TraceAcrossProcesses(unittest.TestCase):
    def test_client_and_server_sections_line_up(self):
        trace_dir = tempfile.mkdtemp(prefix="camres-trace-test.")
        system = System(service_env={"CAMRES_TRACE_DIR": trace_dir})
        try:
            env = {**system.env, "CAMRES_TRACE_DIR": trace_dir}
            client = subprocess.run([os.path.join(lshal_test.BIN, "camres-sample-client"), "default",
                                     "--passthrough", "inproc"],
                                    env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT)
            self.assertEqual(client.returncode, 0, client.stdout + client.stderr)
        finally:
            system.close()  # the service's file is complete even though it is killed
        try:
            files = sorted(glob.glob(os.path.join(trace_dir, "*.trace.json")))
            self.assertEqual(len(files), 2, files)
            events = []
            for path in files:
                with open(path) as f:
                    doc = json.load(f)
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
            self.assertNotEqual(client_span[1], server_span[1])
            self.assertEqual(passthrough_span[1], client_span[1], "passthrough runs in the client")
            self.assertLessEqual(client_span[3], server_span[3])
            self.assertLessEqual(server_span[4], client_span[4])
            self.assertLess(client_span[4], passthrough_span[3], "the passthrough calls come after")
        finally:
            shutil.rmtree(trace_dir, ignore_errors=True)


if __name__ == "__main__":
    lshal_test.BIN, lshal_test.LIB = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
