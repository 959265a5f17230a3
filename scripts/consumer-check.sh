#!/usr/bin/env bash
# Installs the libraries into a temporary prefix and builds the consumer
# project (tests/consumer) against that tree only: once with
# find_package(camResource), once with pkg-config. Runs both programs.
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
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in lib/cmake/camResource/camResourceConfig.cmake lib/pkgconfig/camResource-1.6.pc \
         include/vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h \
         "lib/libvendor.tavro.hardware.camera.camResource@1.6.so"; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

echo "== find_package(camResource)"
# The consumer sees the prefix only: no path into this source tree.
cmake -S "$root/tests/consumer" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake-build"
"$work/cmake-build/consumer"

echo "== pkg-config camResource-1.6"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs camResource-1.6)
# shellcheck disable=SC2086
c++ -Wall -Wextra -Werror -Wno-unused-parameter "$root/tests/consumer/main.cpp" $flags -o "$work/consumer-pc"
"$work/consumer-pc"
echo "consumer check: OK"
