#!/usr/bin/env bash
# ./run.sh [ARGS]
#
# Runs the main job: nordaio-demo [PATH], which reads PATH (by default a
# file that does not exist) through the shared library and prints the
# library's error report. Builds what is missing first (build/linux only,
# quietly: the output goes to build/linux/run-build.log and is shown only
# when the build fails). The program runs in the caller's directory.
set -euo pipefail

NORDAIO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=cmake/builds.sh
source "$NORDAIO_ROOT/cmake/builds.sh"

if [[ ! -f $NORDAIO_ROOT/tools/demo.cc || ! -f $NORDAIO_ROOT/crypto/cadb/n_io.cc ]]; then
  echo "run.sh: nordaio-demo is not built yet (it needs the storage API, crypto/cadb/n_io.cc)"
  exit 0
fi

dir=$NORDAIO_ROOT/build/linux
log=$dir/run-build.log
mkdir -p "$dir"
mapfile -t packages < <(nordaio_packages linux)
if ! nordaio_install_packages "${packages[@]}" >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: could not install ${packages[*]}" >&2
  exit 1
fi
if [[ ! -f $dir/build.ninja ]] && ! nordaio_configure linux >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: configuring $dir failed" >&2
  exit 1
fi
if ! ninja -C "$dir" -j"$NORDAIO_JOBS" nordaio-demo >>"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "run.sh: building nordaio-demo failed (full log: $log)" >&2
  exit 1
fi
exec "$dir/bin/nordaio-demo" "$@"
