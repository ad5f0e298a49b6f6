# Wine session helpers for the Windows tests (source this file; bash).
#   kv_wine_start DIR   fresh 64-bit prefix with 32-bit support in DIR, Xvfb display, virtual desktop,
#                       one persistent wineserver; exports WINEPREFIX, DISPLAY and the rest
#   kv_wine CMD...      run a 32-bit Windows program (or builtin like regsvr32, cscript, reg)
#   kv_wine_stop        end the wineserver and the Xvfb started by kv_wine_start (by PID)
# Everything runs with the zh_CN.UTF-8 locale, which gives Wine the ANSI code page 936.

KV_WINE32=/usr/lib/wine/wine
KV_WINE64=/usr/lib/wine/wine64
KV_WINESERVER=/usr/lib/wine/wineserver
KV_XVFB_PID=""

kv_free_display() {
  local n
  for n in $(seq 91 140); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then echo "$n"; return 0; fi
  done
  return 1
}

kv_wine_start() {
  local dir=$1 n
  export WINEPREFIX=$dir WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8
  export WINEARCH=win64
  unset WAYLAND_DISPLAY
  n=$(kv_free_display)
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  KV_XVFB_PID=$!
  export DISPLAY=":$n"
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  rm -rf "$dir"; mkdir -p "$dir"
  "$KV_WINE64" wineboot -i >/dev/null 2>&1
  "$KV_WINESERVER" -w
  # Virtual desktop: without it the first dialog may fail and windows lack a title bar.
  "$KV_WINE64" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  "$KV_WINE64" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 800x600 /f >/dev/null 2>&1
  "$KV_WINESERVER" -w
  "$KV_WINESERVER" -p >/dev/null 2>&1 </dev/null
}

kv_wine() { "$KV_WINE32" "$@"; }

kv_wine_stop() {
  if [ -n "${WINEPREFIX:-}" ]; then "$KV_WINESERVER" -k >/dev/null 2>&1 || true; fi
  if [ -n "$KV_XVFB_PID" ]; then kill "$KV_XVFB_PID" 2>/dev/null || true; wait "$KV_XVFB_PID" 2>/dev/null || true; fi
  KV_XVFB_PID=""
}
