#!/usr/bin/env bash
# ./run.sh [ARGS]
#
# Runs the main job: the command-line tool `nordaio` with ARGS (for example
# `./run.sh ls .`, `./run.sh cat FILE`, `./run.sh --help`). Builds what is
# missing first (build/linux only, quietly: the output goes to
# build/linux/run-build.log and is shown only when the build fails). The
# tool runs in the caller's directory.
set -euo pipefail

NORDAIO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=cmake/builds.sh
source "$NORDAIO_ROOT/cmake/builds.sh"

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
if ! ninja -C "$dir" -j"$NORDAIO_JOBS" nordaio_tool >>"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "run.sh: building the nordaio tool failed (full log: $log)" >&2
  exit 1
fi
exec "$dir/bin/nordaio" "$@"
