#!/usr/bin/env bash
# ./run.sh [ARGS]
#
# Runs the main job: the command-line tool `nordaio` with ARGS (for example
# `./run.sh ls .`, `./run.sh cat FILE`, `./run.sh --help`). Builds what is
# missing first (build/linux only, quietly: the output goes to
# build/linux/run-build.log and is shown only when the build fails). The
# tool runs in the caller's directory. Simulated token devices live in
# NORDAIO_SIM_HOME (default: $XDG_DATA_HOME/nordaio/sim), created on first use.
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
if ! ninja -C "$dir" -j"$NORDAIO_JOBS" nordaio_tool nordaio_sim_tool >>"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "run.sh: building the nordaio tool failed (full log: $log)" >&2
  exit 1
fi

# The simulated token devices live in NORDAIO_SIM_HOME; by default under the
# user's data home, created with one device of each family on first use.
if [[ -z ${NORDAIO_SIM_HOME:-} ]]; then
  NORDAIO_SIM_HOME=${XDG_DATA_HOME:-$HOME/.local/share}/nordaio/sim
fi
export NORDAIO_SIM_HOME
if [[ ! -e $NORDAIO_SIM_HOME/.initialised ]]; then
  mkdir -p "$NORDAIO_SIM_HOME"
  if "$dir/bin/nordaio-sim" init >/dev/null; then
    touch "$NORDAIO_SIM_HOME/.initialised"
  else
    echo "run.sh: could not create the simulated devices in $NORDAIO_SIM_HOME" >&2
  fi
fi
exec "$dir/bin/nordaio" "$@"
