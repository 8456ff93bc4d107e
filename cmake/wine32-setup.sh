#!/bin/bash
# wine32-setup.sh <dir>
#
# Makes, under <dir>/root, a private 32-bit Wine tree whose loader runs
# under qemu-i386, beside the system's 64-bit Wine (wine64, libwine,
# libz-mingw-w64, qemu-user). Nothing is installed into the system: the
# i386 packages of the same version as wine64 (and GnuTLS with the
# libraries it links) are downloaded and unpacked only, so no amd64
# package is upgraded to match them, and binfmt_misc is not needed. Does nothing when the tree of that version is there already.
#
# apt-get download sees i386 packages only once the architecture is known
# to apt: the caller runs `dpkg --add-architecture i386 && apt-get update`
# first (a system-wide apt setting, so test.sh does it only for win32-run).
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 <dir>" >&2; exit 2; }
dir=$(realpath -m "$1")
root=$dir/root
# The tree's recipe: a tree made by an older one is made again.
recipe=2
ver=$(dpkg-query -W -f='${Version}' wine64)
if [[ -x $root/usr/lib/wine/wine && $(cat "$dir/version" 2>/dev/null) == "$ver $recipe" ]]; then
  exit 0
fi
rm -rf "$dir"
mkdir -p "$dir/debs" "$root"
# GnuTLS at 32 bits, with what it links: without it crypt32's Unix side
# faults at address 0 each time the rsaenh provider loads (every
# CryptAcquireContext), and a fault taken while a second thread exists
# is handled under qemu-i386 on that other thread's identity (README,
# the 32-bit run). Loaded through LD_LIBRARY_PATH from this tree only.
gnutls=(libgnutls30 libgmp10 libhogweed6 libidn2-0 libnettle8 libp11-kit0 libtasn1-6
  libunistring2 libffi8)
(cd "$dir/debs" && apt-get download -q "wine32:i386=$ver" "libwine:i386=$ver" "${gnutls[@]/%/:i386}")
for d in "$dir"/debs/*.deb; do dpkg-deb -x "$d" "$root"; done

w=$root/usr/lib/wine
# As libwine's maintainer script does: the zlib1.dll of libz-mingw-w64
# with Wine's builtin marker at offset 64 (user32.dll imports it).
in=/usr/i686-w64-mingw32/lib/zlib1.dll
out=$root/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll
{ head -c 64 "$in"; printf 'Wine builtin DLL'; head -c 16 /dev/zero; tail -c +97 "$in"; } >"$out"

# Wine starts a process of the other bitness with <directory of its own
# loader>/wine or wine64, and one of its own bitness with <that
# directory>/<name of its argv[0]>. So both loaders live in $w: the 64-bit
# one as a copy (a link would resolve to /usr/lib/wine), the 32-bit ELF as
# wine.i386 behind the script "wine", which runs it under qemu-i386 with
# argv[0] "wine".
mv "$w/wine" "$w/wine.i386"
cp /usr/lib/wine/wine64 "$w/wine64"
ln -sfn /usr/lib/wine/wineserver "$w/wineserver"
ln -sfn /usr/lib/x86_64-linux-gnu "$root/usr/lib/x86_64-linux-gnu"
cat >"$w/wine" <<'EOS'
#!/bin/sh
# The 32-bit Wine loader under qemu-i386. -R: a guest address space of
# 2 GiB + 32 MiB; with qemu's default 4 GiB, Wine's reservation of the
# address space at start-up costs one to two minutes of CPU per process
# (2 GiB exactly leaves no room for the shared user data page).
# WINELOADERNOEXEC: the loader does not execute itself again.
# -E: the tree's own 32-bit libraries (GnuTLS), for the guest only.
WINELOADERNOEXEC=1; export WINELOADERNOEXEC
w=$(dirname "$0")
exec qemu-i386 -L / -R 0x82000000 -E LD_LIBRARY_PATH="$w/../i386-linux-gnu" -0 wine "$w/wine.i386" "$@"
EOS
chmod +x "$w/wine"
rm -rf "$dir/debs"
echo "$ver $recipe" >"$dir/version"
echo "32-bit Wine tree ready in $root"
