# Sourced by tests/consumer/consumer.sh (bash) for the Linux builds:
# linux_packages makes the Debian packages of the build (target `deb`,
# cmake/make-debs.sh), runs lintian on each (0 errors, 0 warnings), unpacks
# them into a throw-away root with dpkg -x and uses that root as a consumer
# would:
#  - every file where its package should have it; no ELF file with a
#    RUNPATH/RPATH, with debug information or without its debug link, and
#    each one's debug file in the -dbgsym package;
#  - the README's example, built with pkg-config and with find_package
#    against the root, prints what the README says with the simulated
#    libraries in the module directory ($libdir/nordaio/modules), and also
#    with the simulator directory named in NORDAIO_MODULE_PATH;
#  - without either it says why nothing works (NDLIB_attach_error): the
#    simulators never stand in by default; a module directory that others
#    may write is passed over, and says so;
#  - OpenSSL side by side (openssl_both.c, openssl_only.c): each call
#    reaches the library it was written for.
# Uses dir, work, root, build, fail and check_output of consumer.sh.

linux_packages() {
  local pkgdir=$dir/package droot=$work/root cc ma
  cc=$(command -v clang || command -v cc)
  if ! cmake --build "$dir" --target deb >"$work/deb.log" 2>&1; then
    fail "making the packages failed"; tail -n 30 "$work/deb.log" >&2
    return 1
  fi
  local p debs=() f
  for p in libnordaio0 libnordaio-dev nordaio-tools nordaio-sim; do
    f=$(ls "$pkgdir/${p}"_*.deb 2>/dev/null | head -1)
    if [[ -z $f ]]; then fail "no package $p"; continue; fi
    debs+=("$f")
  done
  [[ ${#debs[@]} -eq 4 ]] || return 1

  # lintian, all packages in one run; a summary line per package.
  if command -v lintian >/dev/null; then
    lintian --no-cfg --display-level '>=info' --tag-display-limit 0 "${debs[@]}" "$pkgdir"/*.ddeb \
      >"$work/lintian.log" 2>&1
    for f in "${debs[@]}" "$pkgdir"/*.ddeb; do
      p=$(dpkg-deb -f "$f" Package)
      local e w i
      e=$(grep -c "^E: $p[: ]" "$work/lintian.log")
      w=$(grep -c "^W: $p[: ]" "$work/lintian.log")
      i=$(grep -c "^I: $p[: ]" "$work/lintian.log")
      echo "lintian $p: $e errors, $w warnings, $i notes"
      [[ $e -eq 0 && $w -eq 0 ]] || fail "lintian on $p: $(grep -E "^[EW]: $p[: ]" "$work/lintian.log" | head -5)"
    done
  else
    fail "lintian is not installed"
  fi

  # The throw-away root.
  for f in "${debs[@]}" "$pkgdir"/*.ddeb; do dpkg -x "$f" "$droot"; done
  ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
  local lib=$droot/usr/lib/$ma
  for f in usr/lib/$ma/libnordaio.so.0 usr/lib/$ma/libnordaio.so usr/include/nordaio.h \
           usr/lib/$ma/pkgconfig/nordaio.pc usr/lib/$ma/cmake/nordaio/nordaioConfig.cmake \
           usr/bin/nordaio usr/share/man/man1/nordaio.1.gz usr/share/man/man3/nordaio.3.gz \
           usr/share/man/man1/nordaio-sim.1.gz usr/share/bash-completion/completions/nordaio \
           usr/bin/nordaio-sim usr/lib/$ma/nordaio/sim/libnorda.so usr/lib/$ma/nordaio/sim/nordaio-sim \
           usr/share/doc/libnordaio0/copyright usr/share/doc/nordaio-tools/changelog.gz; do
    [[ -e $droot/$f ]] || fail "not in the packages: /$f"
  done
  if find "$droot/usr/lib/$ma" -maxdepth 1 -name 'lib*.so*' | grep -Ev '/libnordaio\.so'; then
    fail "the packages put other libraries in the system's library directory"
  fi
  local elf n_elf=0
  while IFS= read -r -d '' elf; do
    [[ $(head -c 4 "$elf" | od -An -c | tr -d ' ') == 177ELF ]] || continue
    [[ $elf == */usr/lib/debug/* ]] && continue
    n_elf=$((n_elf + 1))
    local hdr id
    hdr=$(readelf -d -S -n "$elf" 2>/dev/null)
    grep -Eq '\((RUNPATH|RPATH)\)' <<<"$hdr" && fail "${elf#$droot}: has a RUNPATH/RPATH"
    grep -Eq '\.debug_info|\.symtab' <<<"$hdr" && fail "${elf#$droot}: not stripped"
    grep -q '\.gnu_debuglink' <<<"$hdr" || fail "${elf#$droot}: no debug link"
    id=$(awk '/Build ID:/ {print $3; exit}' <<<"$hdr")
    [[ -f $droot/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug ]] ||
      fail "${elf#$droot}: no debug file for build id '$id' in the -dbgsym packages"
  done < <(find "$droot/usr" -type f -print0)
  [[ $n_elf -ge 8 ]] || fail "only $n_elf ELF files in the packages"

  # The README's example against the root, with pkg-config and with
  # find_package. The library in the root looks for its modules beside
  # itself and in $lib/nordaio/modules.
  local runenv=(env -u NORDAIO_MODULE_PATH LD_LIBRARY_PATH="$lib")
  if ! "$cc" -std=c99 -Wall -Werror "$work/example.c" -o "$work/example-pc" \
       $(PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR= pkg-config --cflags --libs nordaio) \
       2>"$work/pc.log"; then
    fail "building the example with pkg-config failed"; cat "$work/pc.log" >&2
  fi
  if ! { cmake -G Ninja -S "$root/tests/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$droot/usr" \
           -DCMAKE_C_COMPILER="$cc" -DEXAMPLE="$work/example.c" && ninja -C "$work/cmake"; } \
       >"$work/cmake.log" 2>&1; then
    fail "building the example with find_package failed"; tail -n 30 "$work/cmake.log" >&2
  fi

  # 1. Nothing in the module directory: the simulators are not used, and
  #    the example says why nothing works.
  local out=$work/run-none.out
  if (cd "$work/run" && "${runenv[@]}" "$work/example-pc") >"$out" 2>&1; then
    fail "the example succeeded without a crypto library (a simulator stood in by default?)"
  fi
  grep -q "crypto library is missing" "$out" || { fail "no attach error without a crypto library:"; cat "$out" >&2; }

  # 2. The simulator package's libraries in the module directory.
  local mods=$lib/nordaio/modules
  mkdir -p "$mods"
  cp -a "$lib/nordaio/sim/"lib*.so "$mods/"
  chmod 0755 "$mods"
  rm -rf "$work/run"/*
  (cd "$work/run" && "${runenv[@]}" "$work/example-pc") >"$work/pc.out" 2>&1 || fail "example (pkg-config) failed"
  check_output pkg-config "$work/pc.out"
  rm -rf "$work/run"/*
  (cd "$work/run" && "${runenv[@]}" "$work/cmake/example") >"$work/cmake.out" 2>&1 || fail "example (find_package) failed"
  check_output find_package "$work/cmake.out"

  # 3. A module directory that others may write is passed over.
  chmod 0777 "$mods"
  rm -rf "$work/run"/*
  out=$work/run-writable.out
  (cd "$work/run" && "${runenv[@]}" "$work/example-pc") >"$out" 2>&1 && fail "a world-writable module directory was used"
  grep -q "passed over" "$out" || { fail "no word of the passed-over module directory:"; cat "$out" >&2; }
  rm -rf "$mods"

  # 4. The simulator directory named in NORDAIO_MODULE_PATH, as the
  #    package's description says.
  rm -rf "$work/run"/*
  (cd "$work/run" && env LD_LIBRARY_PATH="$lib" NORDAIO_MODULE_PATH="$lib/nordaio/sim" "$work/example-pc") \
    >"$work/sim.out" 2>&1 || fail "example with NORDAIO_MODULE_PATH failed"
  check_output module-path "$work/sim.out"

  # 5. OpenSSL side by side.
  local inc=(-I"$droot/usr/include") link=(-L"$lib" -lcrypto -lnordaio)
  if "$cc" -std=c99 -Wall -Werror "$root/tests/consumer/openssl_both.c" "${inc[@]}" "${link[@]}" \
       -o "$work/openssl_both" 2>"$work/openssl_both.log" &&
     "$cc" -std=c99 -Wall -Werror "$root/tests/consumer/openssl_only.c" -lcrypto -Wl,--no-as-needed \
       -L"$lib" -lnordaio -o "$work/openssl_only" 2>>"$work/openssl_both.log"; then
    readelf --dyn-syms -W "$work/openssl_both" | grep -q 'nordaio_ERR_remove_state@NORDAIO_0' ||
      fail "openssl_both does not import nordaio_ERR_remove_state@NORDAIO_0"
    (env LD_LIBRARY_PATH="$lib" NORDAIO_MODULE_PATH="$lib/nordaio/sim" "$work/openssl_both" &&
       env LD_LIBRARY_PATH="$lib" NORDAIO_MODULE_PATH="$lib/nordaio/sim" "$work/openssl_only") \
      >"$work/openssl.out" 2>&1 || { fail "OpenSSL side by side:"; cat "$work/openssl.out" >&2; }
    grep -q . "$work/openssl.out" && sed 's/^/  /' "$work/openssl.out"
  else
    fail "the OpenSSL programs do not build:"; cat "$work/openssl_both.log" >&2
  fi
  return 0
}
