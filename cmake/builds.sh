# Sourced by test.sh and run.sh (bash): the builds, their CMake settings and
# the Debian packages they need. NORDAIO_ROOT must be the repository root.
#
#   linux       native (clang), every test; benchmarks built
#   linux-asan  native, AddressSanitizer + UndefinedBehaviorSanitizer
#   linux-tsan  native, ThreadSanitizer (only NORDAIO_TSAN_TARGETS built)
#   linux-fuzz  native, AddressSanitizer + libFuzzer: each of
#               NORDAIO_FUZZ_TARGETS runs NORDAIO_FUZZ_SECONDS (default 20)
#   win64       mingw-w64 x86_64, tests run under 64-bit Wine
#   win32       mingw-w64 i686, built and linked (no benchmarks); its
#               programs run in win32-run
#   linux32     clang -m32 (i386), every test run under qemu-i386; no
#               benchmarks
#   win32-run   the i686 build's programs labelled single-thread under
#               32-bit Wine under qemu-i386 (build/win32, after win32)

NORDAIO_BUILDS=(linux linux-asan linux-tsan linux-fuzz win64 win32 linux32 win32-run)
# Builds that run only when named (none today).
NORDAIO_OPTIN_BUILDS=()
NORDAIO_TSAN_TARGETS=(thread_test)
NORDAIO_FUZZ_TARGETS=(path_fuzz pin_fuzz wildcard_fuzz errline_fuzz p11_path_fuzz p11_label_fuzz ibutton_path_fuzz sdk_path_fuzz etr2_path_fuzz tool_text_fuzz token_list_fuzz env_fuzz pse_record_fuzz)
NORDAIO_FUZZ_SECONDS=${NORDAIO_FUZZ_SECONDS:-20}
# Builds whose install, package and consumer test tests/consumer/consumer.sh
# checks after their tests.
NORDAIO_CONSUMER_BUILDS=(linux win64 win32)
NORDAIO_JOBS=${NORDAIO_JOBS:-2}

# The configure arguments of one build, into the array NORDAIO_CMAKE_ARGS.
nordaio_cmake_args() {
  local clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  NORDAIO_CMAKE_ARGS=(-G Ninja -S "$NORDAIO_ROOT" -B "$NORDAIO_ROOT/build/$1")
  case $1 in
    linux)
      NORDAIO_CMAKE_ARGS+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${clang[@]}" -DNORDAIO_SANITIZE=) ;;
    linux-asan)
      NORDAIO_CMAKE_ARGS+=(-DCMAKE_BUILD_TYPE=Debug "${clang[@]}"
        -DNORDAIO_SANITIZE=address,undefined -DNORDAIO_BENCH=OFF) ;;
    linux-tsan)
      NORDAIO_CMAKE_ARGS+=(-DCMAKE_BUILD_TYPE=Debug "${clang[@]}"
        -DNORDAIO_SANITIZE=thread -DNORDAIO_BENCH=OFF) ;;
    linux-fuzz)
      NORDAIO_CMAKE_ARGS+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${clang[@]}"
        -DNORDAIO_SANITIZE=address -DNORDAIO_FUZZ=ON -DNORDAIO_BENCH=OFF) ;;
    win64)
      NORDAIO_CMAKE_ARGS+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
        -DCMAKE_TOOLCHAIN_FILE="$NORDAIO_ROOT/cmake/mingw-w64-x86_64.cmake") ;;
    win32)
      # No benchmarks: they build in linux and win64 already, and the i686
      # build's time goes to win32-run, which runs its tests.
      NORDAIO_CMAKE_ARGS+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORDAIO_BENCH=OFF
        -DCMAKE_TOOLCHAIN_FILE="$NORDAIO_ROOT/cmake/mingw-w64-i686.cmake") ;;
    linux32)
      NORDAIO_CMAKE_ARGS+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORDAIO_BENCH=OFF
        -DCMAKE_TOOLCHAIN_FILE="$NORDAIO_ROOT/cmake/linux-i686-qemu.cmake") ;;
    win32-run)
      # The i686 build itself (build/win32): win32-run only runs its programs.
      nordaio_cmake_args win32 ;;
    *) echo "unknown build: $1 (builds: ${NORDAIO_BUILDS[*]} ${NORDAIO_OPTIN_BUILDS[*]:-})" >&2
       return 1 ;;
  esac
}

# The Debian packages the given builds need.
nordaio_packages() {
  # libp11-kit-dev: the PKCS#11 header, for every build.
  local pkgs=(cmake ninja-build pkg-config libp11-kit-dev) b
  for b in "$@"; do
    case $b in
      linux) pkgs+=(clang googletest softhsm2 opensc p11-kit opencryptoki) ;;
      linux-*) pkgs+=(clang libclang-rt-14-dev googletest softhsm2 opensc p11-kit) ;;
      win64) pkgs+=(g++-mingw-w64-x86-64 wine64 googletest) ;;
      win32) pkgs+=(g++-mingw-w64-i686 googletest) ;;
      linux32) pkgs+=(clang g++-multilib qemu-user googletest) ;;
      win32-run) pkgs+=(g++-mingw-w64-i686 googletest wine64 libz-mingw-w64 qemu-user) ;;
    esac
  done
  # Only when the tree uses them: CLI11 (command-line tool), Google
  # Benchmark.
  if grep -rqs 'CLI/CLI.hpp' "$NORDAIO_ROOT/tools"; then pkgs+=(libcli11-dev); fi
  # Packages and the consumer test (lintian, the OpenSSL programs), the
  # manual pages' check (man-db).
  for b in "$@"; do
    case $b in
      linux) pkgs+=(pkg-config dpkg-dev binutils lintian libssl-dev man-db) ;;
    esac
  done
  if grep -rqs 'benchmark/benchmark.h' "$NORDAIO_ROOT/bench"; then pkgs+=(libbenchmark-dev); fi
  printf '%s\n' "${pkgs[@]}" | sort -u
}

# Installs the missing ones of the given packages: apt-get update once, then
# one apt-get install. Nothing happens when all are installed.
nordaio_install_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
      missing+=("$p")
    fi
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "error: not root and no sudo; install them with apt-get: ${missing[*]}" >&2
      return 1
    fi
  fi
  # Waits for a concurrent apt/dpkg (up to 10 min) instead of failing.
  local lock=(-o DPkg::Lock::Timeout=600)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" update -q &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -q \
      --no-install-recommends "${missing[@]}"
}

# Configures build/<name> (again, which is cheap when nothing changed).
nordaio_configure() {
  nordaio_cmake_args "$1" || return 1
  cmake "${NORDAIO_CMAKE_ARGS[@]}"
}
