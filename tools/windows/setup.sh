#!/usr/bin/env bash
# Installs and prepares what the Windows cross build and the Wine tests need (idempotent, root).
# - MinGW-w64 i686 toolchain, widl, Wine (32-bit side), Xvfb, ImageMagick, Chinese fonts and locale;
# - qemu-user from bookworm-backports and its binfmt_misc handler for 32-bit x86 programs, since
#   these machines cannot execute i386 code natively. The handler is kernel state: checked every run.
set -euo pipefail
SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  need_update=1
fi

backports=/etc/apt/sources.list.d/korvanta-backports.sources
if [ ! -f "$backports" ]; then
  uri=$(awk '/^URIs:/ && /debian\/?$/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  key=$(awk '/^Signed-By:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  $SUDO tee "$backports" >/dev/null <<SRC
Types: deb
URIs: $uri
Suites: bookworm-backports
Components: main
Signed-By: ${key:-/usr/share/keyrings/debian-archive-keyring.gpg}
SRC
  need_update=1
fi

pkgs=(g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-tools libwine-dev wine wine32:i386 wine64
      fonts-wine xvfb xauth imagemagick fonts-wqy-zenhei locales cmake make file python3)
missing=()
for p in "${pkgs[@]}"; do installed "$p" || missing+=("$p"); done
# qemu-user must come from backports (Debian 12's own 7.2 crashes on Wine).
qemu_ok=0
if installed qemu-user; then
  v=$(dpkg-query -W -f='${Version}' qemu-user)
  dpkg --compare-versions "$v" ge 1:9 && qemu_ok=1
fi
if ((${#missing[@]})) || [ $qemu_ok = 0 ]; then
  if [ $need_update = 1 ] || [ ! -d /var/lib/apt/lists ] || \
     ! ls /var/lib/apt/lists/ 2>/dev/null | grep -q 'bookworm-backports_main_binary-i386'; then
    $SUDO apt-get update -qq
  fi
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if [ $qemu_ok = 0 ]; then
    echo "installing: qemu-user (bookworm-backports)"
    $SUDO apt-get install -y -qq -t bookworm-backports --no-install-recommends qemu-user >/dev/null
  fi
fi

# Locale for the ANSI code page 936 inside Wine.
if ! locale -a 2>/dev/null | grep -qix 'zh_CN.utf8'; then
  $SUDO localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
fi

# binfmt_misc handler: i386 ELF (executables and shared objects) through qemu-i386, fixed binary.
bf=/proc/sys/fs/binfmt_misc
mountpoint -q "$bf" || $SUDO mount -t binfmt_misc binfmt_misc "$bf"
[ "$(cat "$bf/status")" = enabled ] || echo 1 | $SUDO tee "$bf/status" >/dev/null
want_magic='7f454c4601010100000000000000000002000300'
ok=0
if [ -f "$bf/qemu-i386" ]; then
  if grep -qx enabled "$bf/qemu-i386" && grep -qx 'interpreter /usr/bin/qemu-i386' "$bf/qemu-i386" &&
     grep -q "^flags: .*F" "$bf/qemu-i386" && grep -qx "magic $want_magic" "$bf/qemu-i386"; then
    ok=1
  else
    echo -1 | $SUDO tee "$bf/qemu-i386" >/dev/null
  fi
fi
if [ $ok = 0 ]; then
  # Other handlers for the same magic (e.g. from a distribution package) would shadow ours.
  for h in "$bf"/*; do
    case "$(basename "$h")" in register|status|qemu-i386) continue ;; esac
    if grep -qx "magic $want_magic" "$h" 2>/dev/null; then echo -1 | $SUDO tee "$h" >/dev/null; fi
  done
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:FP' \
    | $SUDO tee "$bf/register" >/dev/null
fi
grep -qx enabled "$bf/qemu-i386"
