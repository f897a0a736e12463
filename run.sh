#!/usr/bin/env bash
# Installs what is missing, builds Release into build/release and runs the server
# in this console, with its configuration and logs under var/.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUV_BUILD_TESTS=OFF -DZUV_BUILD_BENCH=OFF
cmake --build build/release -j "$(nproc)" --target zuvserver
mkdir -p var/conf var/log
if [ ! -f var/conf/zuvserver.conf ]; then
  cp examples/zuvserver.conf var/conf/zuvserver.conf
  chmod 600 var/conf/zuvserver.conf
fi
exec build/release/bin/zuvserver --console --conf "$PWD/var/conf" --log "$PWD/var/log" "$@"
