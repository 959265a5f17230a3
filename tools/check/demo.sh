#!/usr/bin/env bash
# camres-check, shown: in a private runtime directory set up as the demo's
# (scripts/demo.sh: "default" served by the sample service process, "inproc"
# declared passthrough), checks the sample on both roads, then each planted
# fault of tests/check/PlantedFaults.cpp, served as a process and loaded
# passthrough, showing the checks that fail. Everything it starts is stopped
# again, also on Ctrl-C.
#
#   bash tools/check/demo.sh [BUILD_DIR]     (default build/, built if needed)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/private-system.sh
build=$(realpath -m "${1:-build}")

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j 6 --target hwservicemanager camResource_1_6_service camResource_1_6_impl camres_check \
  check_planted_impl >/dev/null
bin=$build/bin
sample=$build/lib
planted=$build/tests/check/planted
faults=(wrong-descriptor callback-never-called callback-twice unstable-getter wrong-subservice hung-call)
descriptor=vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService

private_system camres-check-demo
unset CAMRES_MANIFEST CAMRES_TRACE_DIR CAMRES_TRACE_FILE
{
  echo "$descriptor/default hwbinder"
  echo "$descriptor/inproc passthrough"
  for f in "${faults[@]}"; do echo "$descriptor/$f-inproc passthrough"; done
} >"$run/manifest"

start hwservicemanager ready "$bin/hwservicemanager" --ready-fd 1
CAMRES_PASSTHROUGH_PATH=$sample start default "ready pid=" "$bin/vendor.tavro.hardware.camera.camResource@1.6-service" default
for f in "${faults[@]}"; do
  CAMRES_PASSTHROUGH_PATH=$planted start "$f" "ready pid=" "$bin/vendor.tavro.hardware.camera.camResource@1.6-service" "$f"
done

say "the sample on both roads: camres-check default inproc"
status=0
CAMRES_PASSTHROUGH_PATH=$sample "$bin/camres-check" default inproc || status=$?
echo "exit code $status"

for f in "${faults[@]}"; do
  say "planted fault $f: camres-check $f $f-inproc (failing checks only)"
  status=0
  CAMRES_PASSTHROUGH_PATH=$planted "$bin/camres-check" --timeout 1000 "$f" "$f-inproc" >"$run/out" || status=$?
  grep -v '^  PASS' "$run/out" || true
  echo "exit code $status"
done
