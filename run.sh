#!/usr/bin/env bash
# ./run.sh [ARGS]
#
# Runs the main job: the command-line tool `nordaio` with ARGS (for example
# `./run.sh ls .`, `./run.sh cat FILE`, `./run.sh --help`). Builds what is
# missing first (build/linux only; the output goes to
# build/linux/run-build.log and is shown only when the build fails; on a
# terminal a progress line). A stamp skips the package check and the build
# when no source file changed since the last good build. The tool runs in
# the caller's directory. Simulated token devices live in
# NORDAIO_SIM_HOME (default: $XDG_DATA_HOME/nordaio/sim), created on first use.
set -euo pipefail

NORDAIO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=cmake/builds.sh
source "$NORDAIO_ROOT/cmake/builds.sh"

dir=$NORDAIO_ROOT/build/linux
log=$dir/run-build.log
mkdir -p "$dir"

# Fast path: a stamp, written after a good build, that no source file is
# newer than; then neither the package check nor ninja runs.
stamp=$dir/.run-stamp
newer_source() {
  find "$NORDAIO_ROOT" -path "$NORDAIO_ROOT/build" -prune -o -path "$NORDAIO_ROOT/.git" -prune -o \
    -newer "$stamp" -print -quit 2>/dev/null
}
if [[ ! -f $stamp || ! -x $dir/bin/nordaio || -n $(newer_source) ]]; then
  rm -f "$stamp"
  mapfile -t packages < <(nordaio_packages linux)
  packages_stamp=$dir/.run-packages
  if [[ ! -f $packages_stamp || $(cat "$packages_stamp") != "${packages[*]}" ]]; then
    if ! nordaio_install_packages "${packages[@]}" >"$log" 2>&1; then
      cat "$log" >&2
      echo "run.sh: could not install ${packages[*]}" >&2
      exit 1
    fi
    echo "${packages[*]}" >"$packages_stamp"
  fi
  if [[ ! -x $dir/bin/nordaio ]]; then
    echo "building nordaio, about 2 minutes on 2 cores (log: $log)" >&2
  fi
  if [[ ! -f $dir/build.ninja ]] && ! nordaio_configure linux >"$log" 2>&1; then
    cat "$log" >&2
    echo "run.sh: configuring $dir failed" >&2
    exit 1
  fi
  # The stamp's time is taken before the build: a source changed during
  # the build makes the next call build again.
  touch "$stamp.new"
  built=0
  if [[ -t 2 ]]; then
    # ninja's one-line progress on the terminal; the full output in the log.
    ninja -C "$dir" -j"$NORDAIO_JOBS" nordaio_tool nordaio_sim_tool 2>&1 | tee -a "$log" | \
      grep --line-buffered -E '^\[[0-9]+/[0-9]+\]' | while IFS= read -r line; do
        printf '\r\033[K%s' "${line:0:$(( ${COLUMNS:-80} - 1 ))}" >&2
      done
    printf '\r\033[K' >&2
    [[ ${PIPESTATUS[0]} -eq 0 ]] && built=1
  elif ninja -C "$dir" -j"$NORDAIO_JOBS" nordaio_tool nordaio_sim_tool >>"$log" 2>&1; then
    built=1
  fi
  if [[ $built -ne 1 ]]; then
    rm -f "$stamp.new"
    tail -n 60 "$log" >&2
    echo "run.sh: building the nordaio tool failed (full log: $log)" >&2
    exit 1
  fi
  mv "$stamp.new" "$stamp"
fi

# The simulated token devices live in NORDAIO_SIM_HOME; by default under the
# user's data home, created with one device of each family on first use.
if [[ -z ${NORDAIO_SIM_HOME:-} ]]; then
  NORDAIO_SIM_HOME=${XDG_DATA_HOME:-$HOME/.local/share}/nordaio/sim
fi
export NORDAIO_SIM_HOME
if [[ ! -e $NORDAIO_SIM_HOME/.initialised ]]; then
  (umask 077 && mkdir -p "$NORDAIO_SIM_HOME")
  if "$dir/bin/nordaio-sim" init >/dev/null; then
    touch "$NORDAIO_SIM_HOME/.initialised"
  else
    echo "run.sh: could not create the simulated devices in $NORDAIO_SIM_HOME" >&2
  fi
fi
exec "$dir/bin/nordaio" "$@"
