#!/usr/bin/env bash
# The demo: builds what it needs (build-demo/), starts the service manager,
# the sample 1.6 service and the sample client as separate processes in a
# private runtime directory, shows every call with its result and the pids,
# and writes a Chrome trace-event file of the sections under trace/.
# Everything it starts is stopped again, also on Ctrl-C.
#
#   bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$repo/build-demo
source scripts/lib/private-system.sh

say "dependencies"
bash scripts/deps.sh

say "build ($build)"
# Only what the demo runs: no test suites, no benchmarks.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCAMRES_BUILD_TESTS=OFF -DCAMRES_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target hwservicemanager camResource_1_6_service camres_sample_client camres_lshal \
  camResource_1_6_impl camres_trace_merge camres_capture
bin=$build/bin
lib=$build/lib

# --- a private system: runtime directory, manifest, search path, traces -----
private_system camres-demo
# "default" is served by the service process; "inproc" is declared
# passthrough, so a client loads the implementation into itself.
cat >"$run/manifest" <<EOF
vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService/default hwbinder
vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService/inproc passthrough
EOF
export CAMRES_MANIFEST=$run/manifest
export CAMRES_PASSTHROUGH_PATH=$lib

stamp=$(date +%Y%m%d-%H%M%S)
tracedir=$repo/trace/demo-$stamp
mkdir -p "$tracedir/processes"

say "service manager"
start hwservicemanager "ready" "$bin/hwservicemanager" --ready-fd 1
echo "hwservicemanager pid ${pids[0]}, runtime directory $run"

say "service"
CAMRES_TRACE_DIR=$tracedir/processes \
  start service "ready pid=" "$bin/vendor.tavro.hardware.camera.camResource@1.6-service" default
service_pid=${pids[1]}
echo "vendor.tavro.hardware.camera.camResource@1.6-service pid $service_pid: $(grep -m1 "ready pid=" "$run/service.log")"
echo "service manager log:"
sed 's/^/  /' "$run/hwservicemanager.log"

say "camres-lshal list"
"$bin/camres-lshal" list

say "client (another process): every method of 1.6 through the service, then passthrough"
CAMRES_TRACE_DIR=$tracedir/processes "$bin/camres-sample-client" default --passthrough inproc

say "camres-lshal debug default (the service writes its dump to our pipe)"
"$bin/camres-lshal" debug default

say "trace"
# One file per process (complete JSON each); camres-trace-merge lays them on
# one time axis in one file for the viewer. The service still runs: its file
# trails it by some milliseconds, so wait (bounded) for its getDceService.
merged=$tracedir/camres-demo.trace.json
service_trace=$(ls "$tracedir"/processes/*-"$service_pid".trace.json)
for _ in $(seq 100); do
  grep -q 'getDceService::server' "$service_trace" && break
  sleep 0.05
done
"$bin/camres-trace-merge" -o "$merged" "$tracedir/processes"
python3 - "$merged" <<'PY'
import json, sys
merged = sys.argv[1]
with open(merged) as f:
    events = json.load(f)["traceEvents"]
begins = [e for e in events if e.get("ph") == "B"]
def pids_of(name):
    return sorted({e["pid"] for e in begins if e["name"] == name})
client = pids_of("HIDL::IHwCameraResourceService::getDceService::client")
server = pids_of("HIDL::IHwCameraResourceService::getDceService::server")
passthrough = pids_of("HIDL::IHwCameraResourceService::getDceService::passthrough")
print(f"{len(begins)} sections from {len({e['pid'] for e in begins})} processes")
print(f"getDceService::client in pid {client}, ::server in pid {server}, ::passthrough in pid {passthrough}")
if not client or not server or set(client) & set(server):
    sys.exit("the trace lacks the client and server sections of getDceService in two processes")
print(f"trace: {merged}")
PY
echo "open it in https://ui.perfetto.dev (Open trace file) or chrome://tracing"

say "done: stopping the service and the service manager"
