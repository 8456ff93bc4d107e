#!/usr/bin/env bash
# tests/consumer/consumer.sh <build>   (run by test.sh after a build's tests)
#
# Uses the build as a consumer would. Every build: installs it into a
# scratch prefix (cmake --install, which needs nothing beyond what ./run.sh
# builds). Linux (tests/consumer/packages.sh): makes the Debian packages,
# runs lintian on each, unpacks them into a throw-away root with dpkg -x,
# checks their binaries, builds the README's C example against the root
# (pkg-config and find_package) and runs it with the simulators in the
# module directory, named in NORDAIO_MODULE_PATH, and absent, and runs the
# OpenSSL programs. Windows: builds the example with the import library
# for Microsoft's linker (run under Wine for win64, built only for win32),
# makes the ZIP with cpack and checks its file list. The example must print
# what the README says. Exit status 0 when all holds.
set -uo pipefail
build=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=$root/build/$build
work=$dir/consumer
rm -rf "$work"
mkdir -p "$work/run"
failed=0
fail() { echo "consumer test ($build): $*" >&2; failed=1; }

# The README's example and the output it promises.
awk '/^```c$/ {on=1; next} /^```$/ {on=0} on' "$root/README.md" >"$work/example.c"
awk '/^It prints:$/ {on=1; next} on && /^    / {print substr($0, 5); next} on && NF {exit}' \
  "$root/README.md" >"$work/expected.txt"
[[ -s $work/example.c && -s $work/expected.txt ]] || fail "README.md has no C example or no 'It prints:' block"

cmake --install "$dir" --prefix "$work/prefix" >"$work/install.log" 2>&1 || fail "cmake --install failed"
prefix=$work/prefix

check_output() { # name, file with the program's output
  if ! diff -u --strip-trailing-cr "$work/expected.txt" "$2" >"$work/$1.diff"; then
    fail "$1: the example printed something else:"
    cat "$work/$1.diff" >&2
  fi
}

# shellcheck source=tests/consumer/packages.sh
source "$root/tests/consumer/packages.sh"

# The library binds the crypto library when it is loaded; the simulated one
# of the build stands in for it (Linux: see linux_packages below).
case $build in
  linux*)
    linux_packages || failed=1
    ;;
  win64|win32)
    triple=x86_64-w64-mingw32
    [[ $build == win32 ]] && triple=i686-w64-mingw32
    for f in bin/nordaio.dll include/nordaio.h lib/nordaio.lib lib/libnordaio.dll.a lib/nordaio.def \
             lib/cmake/nordaio/nordaioConfig.cmake bin/nordaio.exe; do
      [[ -f $prefix/$f ]] || fail "not installed: $f"
    done
    if ! "$triple-gcc" -std=c99 -Wall -Werror "$work/example.c" -I"$prefix/include" "$prefix/lib/nordaio.lib" \
         -o "$work/run/example.exe" 2>"$work/mingw.log"; then
      fail "building with nordaio.lib failed"; cat "$work/mingw.log" >&2
    elif [[ $build == win64 ]]; then
      cp "$prefix/bin/nordaio.dll" "$dir/bin/norda.dll" "$work/run/"
      (cd "$work/run" && "$root/cmake/wine-run.sh" "$dir/wineprefix" example.exe) >"$work/wine.out" 2>&1 ||
        fail "example.exe failed under Wine"
      check_output wine "$work/wine.out"
    fi
    ;;
esac

# The Windows package and its file list (Linux: the .debs, above).
if [[ $build == win* ]]; then
  if ! (cd "$dir" && cpack) >"$work/cpack.log" 2>&1; then
    fail "cpack failed"; tail -n 30 "$work/cpack.log" >&2
  else
    zip=$(ls "$dir"/package/nordaio-*.zip 2>/dev/null | head -1)
    if [[ -z $zip ]]; then
      fail "no ZIP in $dir/package"
    else
      cmake -E tar tf "$zip" >"$work/zip.files"
      for f in bin/nordaio.dll lib/nordaio.lib lib/libnordaio.dll.a lib/nordaio.def include/nordaio.h; do
        grep -q "/$f\$" "$work/zip.files" || fail "the ZIP lacks $f"
      done
      if grep -Ei '(norda|rtapilt|etsdk|etapi|ibfs32|winscard)\.dll|_test\.exe' "$work/zip.files"; then
        fail "the ZIP holds simulators or test programs"
      fi
    fi
  fi
fi

ran="built and run"
[[ $build == win32 ]] && ran="built (32-bit programs cannot run here)"
[[ $failed -eq 0 ]] && echo "consumer test ($build): installed, example $ran, packages checked"
exit $failed
