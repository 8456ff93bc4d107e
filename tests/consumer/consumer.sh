#!/usr/bin/env bash
# tests/consumer/consumer.sh <build>   (run by test.sh after a build's tests)
#
# Uses the build as a consumer would: installs it into a scratch prefix,
# builds the README's C example against that prefix and runs it (Linux:
# with pkg-config and with find_package; Windows: with the import library
# for Microsoft's linker, under Wine for win64, built only for win32), and
# checks that it prints what the README says. Then makes the build's
# package with cpack and checks its file list (Linux: the .deb unpacked
# with dpkg -x; Windows: the ZIP). Exit status 0 when all holds.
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

# The library binds the crypto library when it is loaded: the simulated
# one of the build stands in for it.
case $build in
  linux*)
    export NORDAIO_MODULE_PATH=$dir/bin
    libdir=$(dirname "$(find "$prefix" -name nordaio.pc -print -quit)")/..
    cc=$(command -v clang || command -v cc)
    if ! "$cc" -std=c99 -Wall -Werror "$work/example.c" -o "$work/example-pc" \
         $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs nordaio) \
         -Wl,-rpath,"$(cd "$libdir" && pwd)" 2>"$work/pc.log"; then
      fail "building with pkg-config failed"; cat "$work/pc.log" >&2
    else
      (cd "$work/run" && "$work/example-pc") >"$work/pc.out" 2>&1 || fail "example (pkg-config) failed"
      check_output pkg-config "$work/pc.out"
    fi
    if ! { cmake -G Ninja -S "$root/tests/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
             -DEXAMPLE="$work/example.c" && ninja -C "$work/cmake"; } >"$work/cmake.log" 2>&1; then
      fail "building with find_package failed"; tail -n 30 "$work/cmake.log" >&2
    else
      rm -rf "$work/run"/*
      (cd "$work/run" && "$work/cmake/example") >"$work/cmake.out" 2>&1 || fail "example (find_package) failed"
      check_output find_package "$work/cmake.out"
    fi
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

# The package and its file list.
if ! (cd "$dir" && cpack) >"$work/cpack.log" 2>&1; then
  fail "cpack failed"; tail -n 30 "$work/cpack.log" >&2
else
  case $build in
    linux*)
      deb=$(ls "$dir"/package/nordaio_*_*.deb 2>/dev/null | head -1)
      if [[ -z $deb ]]; then
        fail "no nordaio_<version>_<arch>.deb in $dir/package"
      else
        dpkg -x "$deb" "$work/deb"
        (cd "$work/deb" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/deb.files"
        for f in usr/lib/libnordaio.so.0.1.0 usr/lib/libnordaio.so.0 usr/lib/libnordaio.so usr/include/nordaio.h \
                 usr/lib/pkgconfig/nordaio.pc usr/lib/cmake/nordaio/nordaioConfig.cmake \
                 usr/lib/cmake/nordaio/nordaioConfigVersion.cmake usr/bin/nordaio usr/share/man/man1/nordaio.1; do
          grep -qx "$f" "$work/deb.files" || fail "the .deb lacks $f"
        done
        if grep -E '(norda|rtapilt|etsdk|etapi|ibfs32|WinSCard)\.|_test$|nordaio-sim$' "$work/deb.files"; then
          fail "the .deb holds simulators or test programs"
        fi
        [[ $(readlink "$work/deb/usr/lib/libnordaio.so.0") == libnordaio.so.0.1.0 ]] || fail "bad soname link"
        objdump -p "$work/deb/usr/lib/libnordaio.so.0.1.0" | grep -q 'SONAME *libnordaio\.so\.0$' ||
          fail "the library's soname is not libnordaio.so.0"
        depends=$(dpkg-deb -f "$deb" Depends)
        [[ $depends == *libc6* ]] || fail "the .deb's Depends ('$depends') was not computed"
      fi
      ;;
    win*)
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
      ;;
  esac
fi

ran="built and run"
[[ $build == win32 ]] && ran="built (32-bit programs cannot run here)"
[[ $failed -eq 0 ]] && echo "consumer test ($build): installed, example $ran, package checked"
exit $failed
