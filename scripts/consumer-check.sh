#!/usr/bin/env bash
# Installs the libraries into a temporary prefix and builds, against that tree
# only and with the compiler's default language standard:
#   1. the project README.md spells out (implementation, service, client), and
#      runs it: service manager, service, client over hwbinder and passthrough;
#   2. tests/consumer with find_package(camResource), and runs its client
#      unit test, written with the installed test kit (camResource::testing);
#   3. tests/consumer/main.cpp with pkg-config.
#
#   scripts/consumer-check.sh [BUILD_DIR]
#
# BUILD_DIR: a configured and built tree to install from (default: build/ when
# it has been built by scripts/test.sh, else a fresh build-consumer/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${1:-}
if [ -z "$build" ]; then
  if [ -f build/CMakeCache.txt ]; then build=build; else build=build-consumer; fi
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  bash scripts/deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCAMRES_BUILD_TESTS=OFF -DCAMRES_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build"

if ! command -v pkg-config >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq pkgconf >/dev/null
  else
    echo "pkg-config is missing (apt-get install pkgconf)" >&2
    exit 1
  fi
fi

work=$(mktemp -d /tmp/camres-consumer.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix
fail() { echo "consumer check: $*" >&2; exit 1; }

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in lib/cmake/camResource/camResourceConfig.cmake lib/cmake/camResource/CamresImpl.cmake \
         lib/pkgconfig/camResource-1.6.pc include/hidl/LegacySupport.h \
         include/vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h \
         "lib/libvendor.tavro.hardware.camera.camResource@1.6.so" bin/hwservicemanager bin/camres-lshal \
         "lib/camResource/examples/vendor.tavro.hardware.camera.camResource@1.6-impl.so" \
         include/camres/testing/MockCameraResourceService.h include/camres/testing/TestEnvironment.h \
         lib/libcamres_testing.so bin/camres-testing-relay; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# The loader searches lib/: a sample there would answer for a user's own
# implementation of the same name.
if ls "$prefix"/lib/*-impl.so >/dev/null 2>&1; then fail "an -impl.so is installed in lib/: $(ls "$prefix"/lib/*-impl.so)"; fi

echo "== the README's project (find_package, the compiler's default standard)"
project=$work/readme
python3 "$root/tests/consumer/readme_project.py" "$root/README.md" "$project"
if grep -q "CMAKE_CXX_STANDARD\|cxx_std_\|-std=" "$project/CMakeLists.txt"; then
  fail "the README's CMakeLists.txt sets a language standard; the imported targets must carry it"
fi
cmake -S "$project" -B "$work/readme-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$work/readme-configure.log" || { cat "$work/readme-configure.log"; exit 1; }
cmake --build "$work/readme-build"
impl="$work/readme-build/vendor.tavro.hardware.camera.camResource@1.6-impl.so"
[ -f "$impl" ] || fail "camres_add_impl_library did not make $impl"

echo "== run it: service manager, the README's service and client"
run=$work/run
mkdir -m 700 "$run"
export CAMRES_RUNTIME_DIR=$run
unset CAMRES_PASSTHROUGH_PATH CAMRES_MANIFEST CAMRES_TRACE_DIR CAMRES_TRACE_FILE
"$prefix/bin/hwservicemanager" --ready-fd 3 3>"$run/ready" 2>"$work/manager.log" &
pids+=($!)
"$work/readme-build/my_service" 2>"$work/service.log" &
service_pid=$!
pids+=("$service_pid")
# The service waits for the manager, the tool for the registration.
"$prefix/bin/camres-lshal" wait default 20000 || { cat "$work/manager.log" "$work/service.log"; exit 1; }
# A client says which file it loaded at debug level.
out=$(CAMRES_LOG_LEVEL=debug "$work/readme-build/my_client" 2>"$work/client.log") || { cat "$work/client.log"; fail "my_client failed"; }
echo "$out"
# 0x23 is the README implementation's answer; the sample's is 0x11.
grep -qx "remote: format 0x23, dce remote" <<<"$out" || fail "the remote call did not reach the README's service"
grep -qx "in-process: format 0x23" <<<"$out" || fail "the passthrough load did not give the README's implementation"
grep -q "loaded $impl for" "$work/client.log" || { cat "$work/client.log"; fail "the client did not load its own $impl"; }
grep -q "loaded $impl for" "$work/service.log" || { cat "$work/service.log"; fail "the service did not load its own $impl"; }
"$prefix/bin/camres-lshal" --json list >"$work/list.json"
python3 - "$service_pid" "$work/list.json" <<'PY' || fail "camres-lshal list does not show the README's service"
import json, sys
rows = {r["name"]: r for r in json.load(open(sys.argv[2]))["instances"]}
row = rows["vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService/default"]
assert row["pid"] == int(sys.argv[1]) and row["status"] == "alive", row
PY
echo "README project: OK"

echo "== tests/consumer (find_package, no standard set)"
# The consumer sees the prefix only: no path into this source tree.
cmake -S "$root/tests/consumer" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake-build"
"$work/cmake-build/consumer"
# Its own private manager and relay, from the prefix, whatever runs above.
"$work/cmake-build/consumer_client_test" || fail "the client unit test written with the installed kit failed"

echo "== pkg-config camResource-1.6"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs camResource-1.6)
# shellcheck disable=SC2086
c++ -Wall -Wextra -Werror -Wno-unused-parameter "$root/tests/consumer/main.cpp" $flags -o "$work/consumer-pc"
"$work/consumer-pc"
echo "consumer check: OK"
