#!/usr/bin/env bash
# ./test.sh [BUILD...]
#
# Builds and runs all tests of all builds; exits non-zero on any failure.
# Installs missing Debian packages first (apt-get, as root or through sudo).
#
#   linux       build/linux       native (clang): every test; benchmarks built
#   linux-asan  build/linux-asan  native, ASan + UBSan: every test
#   linux-tsan  build/linux-tsan  native, TSan: thread_test
#   linux-fuzz  build/linux-fuzz  native, ASan + libFuzzer: each fuzz target
#                                 of tests/fuzz for NORDAIO_FUZZ_SECONDS (20)
#   win64       build/win64       mingw-w64 x86_64: every test under Wine
#   win32       build/win32       mingw-w64 i686: everything but the
#                                 benchmarks built; the static checks run
#                                 (ctest -L static), the programs in
#                                 win32-run
#   linux32     build/linux32     clang -m32 (i386): every test, each
#                                 program under qemu-i386; no benchmarks
#   win32-run   build/win32       the i686 programs labelled single-thread
#                                 under 32-bit Wine under qemu-i386, at
#                                 most NORDAIO_WINE32_TIMEOUT (300) s each;
#                                 reuses win32's build; the private Wine
#                                 tree is made once in build/wine32 (this
#                                 adds the i386 architecture to apt for the
#                                 download)
#
# With BUILD arguments only those builds are made (./test.sh linux win64).
# NORDAIO_JOBS sets the parallelism of ninja and ctest (default 2).
# When ccache is installed the compilers run through it (a second run
# rebuilds in a fraction of the time); NORDAIO_CCACHE=0 turns that off.
# The last line of the output is "<N> passed, <M> failed" over all builds;
# a configure or build step that fails counts as one failed test.
# The whole script is one block, read completely before it runs, so that
# editing this file while it runs cannot change the running script.
{
set -uo pipefail

NORDAIO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$NORDAIO_ROOT" || exit 1
# shellcheck source=cmake/builds.sh
source cmake/builds.sh

if [[ ${NORDAIO_CCACHE:-1} != 0 ]] && command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  # Paths inside the tree are hashed relative to it, so that a clone in
  # another folder reuses what an earlier run compiled.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$NORDAIO_ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi

builds=("$@")
if [[ ${#builds[@]} -eq 0 ]]; then
  builds=("${NORDAIO_BUILDS[@]}")
fi
for b in "${builds[@]}"; do
  if ! nordaio_cmake_args "$b" >/dev/null; then
    exit 2
  fi
done

started=$SECONDS
total_passed=0
total_failed=0
summary=()

# The directory of a build: win32-run runs the programs of build/win32.
build_dir() {
  case $1 in
    win32-run) echo build/win32 ;;
    *) echo "build/$1" ;;
  esac
}

banner() { printf '\n==== %s ====\n' "$*"; }

elapsed() { # seconds -> "1m05s"
  printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}

# Wine: one persistent server per run for build/win64's prefix, killed on
# exit whatever happens.
WINE_PREFIX_DIR=$NORDAIO_ROOT/build/win64/wineprefix
wine_started=0
# 32-bit Wine (win32-run): its own tree and prefix; the runner starts the
# server, cleanup kills it and whatever Wine processes are left.
WINE32_DIR=$NORDAIO_ROOT/build/wine32
WINE32_PREFIX_DIR=$NORDAIO_ROOT/build/win32/wine32prefix
wine32_used=0
cleanup() {
  if [[ $wine_started -eq 1 ]]; then
    cmake/wine-server.sh stop "$WINE_PREFIX_DIR"
    wine_started=0
  fi
  if [[ $wine32_used -eq 1 ]]; then
    cmake/wine-server.sh stop "$WINE32_PREFIX_DIR"
    wine32_used=0
  fi
}

# setup_wine32: the private 32-bit Wine tree in build/wine32 (once). apt
# must know the i386 architecture to download its packages.
setup_wine32() {
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "adding the i386 architecture to apt (for downloading 32-bit Wine)"
    "${sudo[@]}" dpkg --add-architecture i386 &&
      "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -q ||
      return 1
  fi
  cmake/wine32-setup.sh "$WINE32_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# run_ctest <build> [ctest args...]: runs ctest in the build with the
# environment RUN_ENV; sets CTEST_PASSED/CTEST_FAILED.
run_ctest() {
  local name=$1 dir
  dir=$(build_dir "$1")
  shift
  local log=$dir/ctest.log
  [[ $dir != "build/$name" ]] && log=$dir/ctest-$name.log
  local runner=()
  if [[ $name == linux-tsan ]] && setarch "$(uname -m)" -R true 2>/dev/null; then
    # TSan's shadow memory needs a fixed layout; without address-space
    # randomisation it works whatever the kernel's mmap_rnd_bits.
    runner=(setarch "$(uname -m)" -R)
  fi
  "${runner[@]}" env "${RUN_ENV[@]}" ctest --test-dir "$dir" -j"$NORDAIO_JOBS" --output-on-failure \
    --no-tests=error "$@" 2>&1 | tee "$log"
  local summary_line
  summary_line=$(grep -Eo '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [[ -z $summary_line ]]; then
    CTEST_PASSED=0
    CTEST_FAILED=1
    echo "ctest in $dir gave no result" >&2
    return
  fi
  local failed out_of
  failed=$(awk '{print $1}' <<<"$summary_line")
  out_of=$(awk '{print $NF}' <<<"$summary_line")
  CTEST_FAILED=$failed
  CTEST_PASSED=$((out_of - failed))
}

# run_fuzz <build>: runs every fuzz target for NORDAIO_FUZZ_SECONDS, each
# on its own corpus under the build directory (kept between runs, seeded
# from tests/fuzz/corpus/<target>); a target that finds a fault counts as a
# failed test, its input saved beside the corpus. Prints each target's edge
# coverage (libFuzzer's cov:) into FUZZ_COVERAGE. Sets CTEST_PASSED/CTEST_FAILED.
run_fuzz() {
  local dir=build/$1 t cov
  CTEST_PASSED=0
  CTEST_FAILED=0
  FUZZ_COVERAGE=""
  for t in "${NORDAIO_FUZZ_TARGETS[@]}"; do
    mkdir -p "$dir/corpus/$t" "$dir/artifacts"
    if [[ -d tests/fuzz/corpus/$t ]]; then cp -n tests/fuzz/corpus/$t/* "$dir/corpus/$t/" 2>/dev/null; fi
    echo "fuzzing $t for ${NORDAIO_FUZZ_SECONDS}s"
    if ASAN_OPTIONS=detect_leaks=1 "$dir/bin/$t" -max_total_time="$NORDAIO_FUZZ_SECONDS" \
         -artifact_prefix="$dir/artifacts/$t-" -print_final_stats=1 "$dir/corpus/$t" \
         >"$dir/$t.log" 2>&1; then
      tail -n 3 "$dir/$t.log"
      cov=$(grep -Eo 'cov: [0-9]+' "$dir/$t.log" | tail -1 | awk '{print $2}')
      echo "$t: edge coverage ${cov:-?}"
      FUZZ_COVERAGE+=" $t=${cov:-?}"
      CTEST_PASSED=$((CTEST_PASSED + 1))
    else
      tail -n 40 "$dir/$t.log"
      echo "$t found a fault (log: $dir/$t.log, input: $dir/artifacts/)"
      CTEST_FAILED=$((CTEST_FAILED + 1))
    fi
  done
}

# one_build <name>: configure, build, test; appends a summary line.
one_build() {
  local name=$1 dir t0=$SECONDS
  dir=$(build_dir "$1")
  local targets=() ctest_args=() what="tests"
  case $name in
    linux-tsan)
      targets=("${NORDAIO_TSAN_TARGETS[@]}")
      local re
      re=$(IFS='|'; echo "${NORDAIO_TSAN_TARGETS[*]}")
      ctest_args=(-R "^(${re})\$")
      what="TSan tests"
      ;;
    linux-fuzz)
      targets=("${NORDAIO_FUZZ_TARGETS[@]}")
      what="fuzz targets (${NORDAIO_FUZZ_SECONDS}s each)"
      ;;
    win32)
      ctest_args=(-L static)
      what="static checks (tests built, not run)"
      ;;
    win32-run)
      ctest_args=(-L single-thread)
      what="single-thread programs under 32-bit Wine"
      ;;
  esac

  banner "$name: configure"
  mkdir -p "$dir"
  if ! nordaio_configure "$name" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    summary+=("$(printf '%-11s configure FAILED (%s)' "$name" "$dir/configure.log")")
    total_failed=$((total_failed + 1))
    return
  fi

  if [[ $name == win64 ]]; then
    banner "$name: starting Wine"
    if cmake/wine-server.sh start "$WINE_PREFIX_DIR"; then
      wine_started=1
    else
      summary+=("$(printf '%-11s Wine does not start' "$name")")
      total_failed=$((total_failed + 1))
      return
    fi
  fi

  if [[ $name == win32-run ]]; then
    banner "$name: 32-bit Wine"
    if ! setup_wine32; then
      summary+=("$(printf '%-11s 32-bit Wine tree could not be made' "$name")")
      total_failed=$((total_failed + 1))
      return
    fi
    wine32_used=1
  fi

  banner "$name: build"
  if ! ninja -C "$dir" -j"$NORDAIO_JOBS" "${targets[@]}"; then
    summary+=("$(printf '%-11s build FAILED' "$name")")
    total_failed=$((total_failed + 1))
    cleanup
    return
  fi

  banner "$name: test"
  local env=()
  case $name in
    linux-asan)
      env=(ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1) ;;
    linux-tsan)
      env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1) ;;
    win32-run)
      env=(W32ROOT="$WINE32_DIR/root" NORDAIO_WINE32_TIMEOUT="${NORDAIO_WINE32_TIMEOUT:-300}") ;;
  esac
  CTEST_PASSED=0 CTEST_FAILED=0
  RUN_ENV=("${env[@]}")
  if [[ $name == linux-fuzz ]]; then
    run_fuzz "$name"
  else
    run_ctest "$name" "${ctest_args[@]}"
  fi
  # Install, build the README's example against the install, package.
  if [[ " ${NORDAIO_CONSUMER_BUILDS[*]} " == *" $name "* ]]; then
    banner "$name: consumer test and package"
    if tests/consumer/consumer.sh "$name"; then
      CTEST_PASSED=$((CTEST_PASSED + 1))
    else
      CTEST_FAILED=$((CTEST_FAILED + 1))
    fi
  fi
  cleanup
  if [[ $name == win32-run ]]; then
    echo "$name: $CTEST_PASSED passed, $CTEST_FAILED failed"
  fi
  total_passed=$((total_passed + CTEST_PASSED))
  total_failed=$((total_failed + CTEST_FAILED))
  local status=ok
  [[ $CTEST_FAILED -ne 0 ]] && status=FAILED
  summary+=("$(printf '%-11s %-6s %s: %d passed, %d failed  [%s]' "$name" "$status" \
    "$what" "$CTEST_PASSED" "$CTEST_FAILED" "$(elapsed $((SECONDS - t0)))")")
  if [[ $name == linux-fuzz ]]; then summary+=("            edge coverage:${FUZZ_COVERAGE:- none}"); fi
}

banner "packages"
mapfile -t packages < <(nordaio_packages "${builds[@]}")
if ! nordaio_install_packages "${packages[@]}"; then
  echo "error: could not install the build dependencies" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
echo "packages present: ${packages[*]}"

for b in "${builds[@]}"; do
  one_build "$b"
done

banner "summary"
printf '%s\n' "${summary[@]}"
echo "total time $(elapsed $((SECONDS - started)))"
echo "$total_passed passed, $total_failed failed"
[[ $total_failed -eq 0 ]]
exit
}
