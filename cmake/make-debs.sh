#!/usr/bin/env bash
# cmake/make-debs.sh BUILD_DIR VERSION LIBDIR MAINTAINER
# (the target `deb`: cmake --build build/linux --target deb)
#
# Makes the Debian packages of a Linux build from its install components
# (cmake/install.cmake), the way Debian's own libraries are packaged:
#
#   libnordaio0      the shared library (multiarch directory, shlibs,
#                    ldconfig trigger)
#   libnordaio-dev   header, .so link, pkg-config file, CMake package, nordaio(3)
#   nordaio-tools    the tool, its bash completion, nordaio(1)
#   nordaio-sim      the simulated crypto and vendor libraries and nordaio-sim
#
# Every ELF file is stripped; its debug information goes to the package's
# -dbgsym (.ddeb, /usr/lib/debug/.build-id/). Manual pages and the
# changelog are compressed (gzip -9n), each package has its copyright and
# changelog, Depends comes from dpkg-shlibdeps. Output: BUILD_DIR/package/.
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
libdir=$3
maintainer=$4
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$build/package
stage=$out/stage
arch=$(dpkg --print-architecture)

rm -rf "$stage" "$out"/*.deb "$out"/*.ddeb
mkdir -p "$stage"

declare -A component=([libnordaio0]=Runtime [libnordaio-dev]=Development [nordaio-tools]=Tools [nordaio-sim]=Simulator)
packages=(libnordaio0 libnordaio-dev nordaio-tools nordaio-sim)

for p in "${packages[@]}"; do
  DESTDIR=$stage/$p cmake --install "$build" --component "${component[$p]}" --prefix /usr >/dev/null
done

is_elf() { [[ $(head -c 4 "$1" | od -An -c | tr -d ' ') == 177ELF ]]; }

# Strips one ELF file of package $1, keeping its debug information in the
# package's dbgsym tree.
strip_elf() {
  local p=$1 f=$2 id
  id=$(readelf -n "$f" | awk '/Build ID:/ {print $3; exit}')
  if [[ -n $id ]]; then
    local dbg=$stage/$p-dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    mkdir -p "$(dirname "$dbg")"
    objcopy --only-keep-debug --compress-debug-sections "$f" "$dbg"
    chmod 0644 "$dbg"
    echo "$id" >>"$stage/$p.build-ids"
  fi
  local how=(--strip-all)
  [[ $(readelf -h "$f" | awk '/Type:/ {print $2}') == DYN && $f == *.so* ]] && how=(--strip-unneeded)
  objcopy "${how[@]}" --remove-section=.comment --remove-section=.note "$f"
  if [[ -n $id ]]; then objcopy --add-gnu-debuglink="$dbg" "$f"; fi
}

description() {
  case $1 in
    libnordaio0) cat <<'EOF'
files and key stores on the disk and on hardware tokens (library)
 nordaio gives programs one file-and-directory interface over the local
 disk and hardware security tokens (iButton, eToken, eToken R2, ruToken
 and PKCS#11 tokens), moves key stores between those files and the context
 of the crypto library norda, and reports failures through a per-thread
 error queue.
 .
 The library needs the crypto library libnorda.so, which is not part of
 this package: install it, and the token vendors' libraries, in the module
 directory /usr/lib/<multiarch>/nordaio/modules (or name their directory
 in NORDAIO_MODULE_PATH). The package nordaio-sim holds simulated ones for
 trying the library out.
EOF
      ;;
    libnordaio-dev) cat <<'EOF'
files and key stores on the disk and on hardware tokens (development files)
 nordaio gives programs one file-and-directory interface over the local
 disk and hardware security tokens, and moves key stores between those
 files and the context of the crypto library norda.
 .
 This package holds the header nordaio.h, the libnordaio.so link, the
 pkg-config file, the CMake package (find_package(nordaio CONFIG), target
 nordaio::nordaio) and the manual page nordaio(3).
EOF
      ;;
    nordaio-tools) cat <<'EOF'
command-line tool for files and key stores on hardware tokens
 The nordaio tool lists, reads, writes, copies and erases files and
 directories on the local disk and on hardware security tokens (iButton,
 eToken, eToken R2, ruToken and PKCS#11 tokens), and copies key stores
 between them. It follows the conventions of coreutils and pkcs11-tool.
 .
 This package holds the tool, its bash completion and the manual page
 nordaio(1).
EOF
      ;;
    nordaio-sim) cat <<'EOF'
simulated crypto and token libraries for trying nordaio out
 Simulated stand-ins for the libraries that nordaio loads at run time: the
 crypto library libnorda.so and the vendor libraries of iButton, ruToken,
 eToken and eToken R2 tokens, with the program nordaio-sim that creates,
 lists and resets the simulated devices.
 .
 They are installed in /usr/lib/<multiarch>/nordaio/sim, which nordaio
 searches only when NORDAIO_MODULE_PATH names it, so they never stand in
 for the real libraries by default. To use them:
 .
   export NORDAIO_MODULE_PATH=/usr/lib/<multiarch>/nordaio/sim
   nordaio-sim init
   nordaio token list
 .
 See nordaio-sim(1).
EOF
      ;;
  esac
}

multiarch=${libdir#lib/}
shlibs_dir=$stage/libnordaio0
for p in "${packages[@]}"; do
  root=$stage/$p
  mkdir -p "$root/DEBIAN" "$root/usr/share/doc/$p"

  # Binaries: stripped, no RUNPATH (the install removed the build tree's),
  # shared libraries not executable.
  while IFS= read -r -d '' f; do
    is_elf "$f" || continue
    strip_elf "$p" "$f"
    if [[ $f == *.so || $f == *.so.* ]]; then chmod 0644 "$f"; fi
  done < <(find "$root/usr" -type f -print0)

  # Manual pages, copyright, changelog.
  if [[ -d $root/usr/share/man ]]; then
    find "$root/usr/share/man" -type f ! -name '*.gz' -exec gzip -9nf {} +
    find "$root/usr/share/man" -type f -exec chmod 0644 {} +
  fi
  install -m 0644 "$src/cmake/debian/copyright" "$root/usr/share/doc/$p/copyright"
  gzip -9nc "$src/cmake/debian/changelog" >"$root/usr/share/doc/$p/changelog.gz"
  chmod 0644 "$root/usr/share/doc/$p/changelog.gz"
  find "$root" -type d -exec chmod 0755 {} +

  # Control files.
  section=utils multi=foreign depends=""
  case $p in
    libnordaio0)
      section=libs multi=same
      echo "libnordaio ${version%%.*} libnordaio0 (>= $version)" >"$root/DEBIAN/shlibs"
      echo "activate-noawait ldconfig" >"$root/DEBIAN/triggers"
      chmod 0644 "$root/DEBIAN/shlibs" "$root/DEBIAN/triggers"
      ;;
    libnordaio-dev) section=libdevel multi=same depends="libnordaio0 (= $version)" ;;
    nordaio-sim) multi=no ;;
  esac
  elves=()
  while IFS= read -r -d '' f; do is_elf "$f" && elves+=("$f"); done < <(find "$root/usr" -type f -print0)
  if [[ ${#elves[@]} -gt 0 ]]; then
    work=$stage/shlibdeps-$p
    mkdir -p "$work/debian"
    : >"$work/debian/control"
    found=$(cd "$work" && dpkg-shlibdeps -O -S"$shlibs_dir" -l"$shlibs_dir/usr/$libdir" "${elves[@]}" 2>"$work/log")
    found=${found#shlibs:Depends=}
    # The library's own package is not a dependency of itself.
    [[ $p == libnordaio0 ]] && found=$(sed -E 's/(, )?libnordaio0 \([^)]*\)//' <<<"$found")
    depends=${depends:+$depends, }$found
  fi
  {
    echo "Package: $p"
    echo "Source: nordaio"
    echo "Version: $version"
    echo "Architecture: $arch"
    [[ $multi != no ]] && echo "Multi-Arch: $multi"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)"
    [[ -n $depends ]] && echo "Depends: $depends"
    case $p in
      libnordaio0) echo "Suggests: nordaio-tools, nordaio-sim" ;;
      nordaio-tools) echo "Suggests: nordaio-sim" ;;
      nordaio-sim) echo "Enhances: libnordaio0, nordaio-tools" ;;
    esac
    echo "Section: $section"
    echo "Priority: optional"
    printf 'Description: %s\n' "$(description "$p")"
  } >"$root/DEBIAN/control"
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${p}_${version}_${arch}.deb" >/dev/null

  # The debug symbols.
  if [[ -f $stage/$p.build-ids ]]; then
    dbg=$stage/$p-dbgsym
    mkdir -p "$dbg/DEBIAN" "$dbg/usr/share/doc"
    ln -s "$p" "$dbg/usr/share/doc/$p-dbgsym"
    find "$dbg" -type d -exec chmod 0755 {} +
    {
      echo "Package: $p-dbgsym"
      echo "Source: nordaio"
      echo "Version: $version"
      echo "Auto-Built-Package: debug-symbols"
      echo "Architecture: $arch"
      [[ $multi == same ]] && echo "Multi-Arch: same"
      echo "Maintainer: $maintainer"
      echo "Installed-Size: $(du -sk --exclude=DEBIAN "$dbg" | cut -f1)"
      echo "Depends: $p (= $version)"
      echo "Section: debug"
      echo "Priority: optional"
      echo "Description: debug symbols for $p"
      echo "Build-Ids: $(sort "$stage/$p.build-ids" | tr '\n' ' ' | sed 's/ $//')"
    } >"$dbg/DEBIAN/control"
    (cd "$dbg" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$dbg/DEBIAN/md5sums"
    chmod 0644 "$dbg/DEBIAN/control" "$dbg/DEBIAN/md5sums"
    dpkg-deb --root-owner-group -Zxz --build "$dbg" "$out/$p-dbgsym_${version}_${arch}.ddeb" >/dev/null
  fi
done
ls "$out"/*.deb "$out"/*.ddeb
