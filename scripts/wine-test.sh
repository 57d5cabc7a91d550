#!/usr/bin/env bash
# Builds the Windows modules and the test client with mingw-w64 and runs them
# on Wine, the Windows runtime Debian ships, in a fresh prefix inside the
# build tree: registration and its registry content, DMO enumeration,
# streaming, persistence (also across the Linux and Windows builds),
# property sets and pages, aggregation, marshaling, unloading, the
# property page in a real property frame under Xvfb, with a screenshot, and
# the container with the runtime's own clients and DMOs: inside a filter
# graph behind the runtime's DMO wrapper filter, hosting the runtime's MP3
# decoder (on an MP3 file that lame makes), and as the effect of a playing
# DirectSound buffer (on a null ALSA device: no sound card needed).
#
# Installs what it needs (as root, skipping what is there). Every Wine call
# is bounded in time; when Wine cannot start, the run fails. A failing check
# of the runtime's clients does not stop the checks after it: the run fails
# at its end, naming them.
#
#   QVX_WIN_BUILD    Windows build directory (default build/mingw, the mingw preset)
#   QVX_LINUX_BUILD  Linux build directory for the reverse persistence check
#                    (default build/dev, the dev preset)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$(date +%s)

WIN_BUILD=${QVX_WIN_BUILD:-build/mingw}
LINUX_BUILD=${QVX_LINUX_BUILD:-build/dev}
OUT=build/wine
jobs=$(nproc)

fail() {
  echo "wine-test: FAILED: $*" >&2
  exit 1
}

# ---- packages
bash scripts/setup.sh
packages=(wine wine32:i386 libasound2:i386 fonts-wine xvfb lame)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    fail "these packages are missing and installing them needs root: ${missing[*]}"
  fi
  echo "wine-test: installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # With recommends: that is the install known to run Wine on a fresh machine.
  apt-get install -y -qq "${missing[@]}"
fi

# ---- builds
configure() {   # <dir> <preset> [cmake arguments]
  local dir=$1 preset=$2
  shift 2
  if [ "$dir" = "build/$preset" ]; then
    cmake --preset "$preset" >/dev/null
  else
    cmake -S . -B "$dir" "$@" >/dev/null
  fi
}
echo "== Windows build (i686-w64-mingw32)"
configure "$WIN_BUILD" mingw --toolchain cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build "$WIN_BUILD" -j "$jobs" --target QvxContainerDMO QvxSampleDmos qvxwintest qvxgraphtest qvxmp3test qvxdsoundtest
container_dll=$WIN_BUILD/QvxContainerDMO.dll
samples_dll=$WIN_BUILD/QvxSampleDmos.dll
client=$WIN_BUILD/qvxwintest.exe
graph_client=$WIN_BUILD/qvxgraphtest.exe
mp3_client=$WIN_BUILD/qvxmp3test.exe
dsound_client=$WIN_BUILD/qvxdsoundtest.exe

echo "== Exports and imports"
for dll in "$container_dll" "$samples_dll"; do
  exports=$(i686-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^\s*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
  [ "$exports" = "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " ] ||
    fail "$dll exports '$exports', not exactly the four entry points"
  echo "$dll exports: $exports"
done
for bin in "$container_dll" "$samples_dll" "$client" "$graph_client" "$mp3_client" "$dsound_client"; do
  imports=$(i686-w64-mingw32-objdump -p "$bin" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')
  if echo "$imports" | grep -qiE '(^| )lib[^ ]*\.dll'; then
    fail "$bin needs a runtime DLL besides the system's: $imports"
  fi
  echo "$bin imports: $imports"
done

echo "== Linux build for the saved-chain check"
configure "$LINUX_BUILD" dev -DCMAKE_BUILD_TYPE=Debug
cmake --build "$LINUX_BUILD" -j "$jobs" --target qvxhost qvxregsvr QvxContainerDMO QvxSampleDmos

# ---- a fresh prefix and a display
export WINEPREFIX=$root/$OUT/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ -d "$WINEPREFIX" ]; then timeout 30 wineserver -k 2>/dev/null || true; fi
rm -rf "$OUT"
mkdir -p "$OUT"
xvfb_pid=
cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

exec 3>"$OUT/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$OUT/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
  [ -s "$OUT/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start: $(cat "$OUT/xvfb.log")"
  sleep 0.1
done
[ -s "$OUT/display" ] || fail "Xvfb gave no display number"
export DISPLAY=:$(head -n1 "$OUT/display")

echo "== Wine prefix ($WINEPREFIX, display $DISPLAY)"
timeout 180 wine wineboot -i >"$OUT/wineboot.log" 2>&1 ||
  fail "Wine cannot start: wineboot failed ($(tail -n3 "$OUT/wineboot.log"))"
timeout 60 wineserver -w || true
# Debian's Wine does not find the fonts it ships; a Windows installation has
# them in its font folder, where the dialogs' "MS Sans Serif" is found.
if [ -d /usr/share/wine/fonts ]; then
  cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
fi
# A virtual desktop: Wine draws the window frames itself, as Windows does.
# It takes effect when Wine starts again.
timeout 60 wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
timeout 60 wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null
# A crashing client prints its backtrace instead of waiting in a dialog.
timeout 60 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
timeout 30 wineserver -k || true
[ "$(timeout 60 wine cmd /c echo wine-ok | tr -d '\r')" = "wine-ok" ] || fail "Wine cannot start programs"

winpath() { timeout 30 winepath -w "$root/$1" | tr -d '\r'; }
w_container=$(winpath "$container_dll")
w_samples=$(winpath "$samples_dll")
client_run() {   # <seconds> <arguments>
  local limit=$1
  shift
  timeout "$limit" wine "$client" "$@" | tr -d '\r' || fail "qvxwintest $1"
}

echo "== Registration"
for dll in "$w_container" "$w_samples"; do
  timeout 60 wine regsvr32 /s "$dll" || fail "regsvr32 $dll"
done
client_run 120 registered "$w_container" "$w_samples" "$(winpath "$OUT")\\registry1.txt"
for dll in "$w_container" "$w_samples"; do
  timeout 60 wine regsvr32 /s "$dll" || fail "regsvr32 $dll, second time"
done
client_run 120 registered "$w_container" "$w_samples" "$(winpath "$OUT")\\registry2.txt"
cmp -s "$OUT/registry1.txt" "$OUT/registry2.txt" || fail "registering twice changed the registry"
echo "ok   registering twice changes nothing"

echo "== The modules through COM"
client_run 180 run "$(winpath tests/data/chain_gain_delay.bin)" "$(winpath "$OUT")\\chain_windows.bin"

# The clients of the runtime: each line of the client is shown; a crash
# shows the runtime's first frames of the backtrace.
late_failures=()
runtime_check() {   # <log name> <seconds> <program> [arguments]
  local name=$1 limit=$2 rc=0
  shift 2
  timeout "$limit" wine "$@" >"$OUT/$name.log" 2>&1 || rc=$?
  tr -d '\r' <"$OUT/$name.log" | grep -E '^(ok |FAIL |     |[0-9]+ passed, )' || true
  if [ $rc -ne 0 ]; then
    if grep -q 'Unhandled exception' "$OUT/$name.log"; then
      echo "$name crashed:"
      tr -d '\r' <"$OUT/$name.log" | grep -m1 'Unhandled exception'
      tr -d '\r' <"$OUT/$name.log" | sed -n '/^Backtrace:/,/^ *[4-9] /p' | head -n 6
    fi
    late_failures+=("$name (exit $rc, log $OUT/$name.log)")
  fi
}

echo "== The container in the runtime's filter graph"
# One process a case: a crash in one hides none of the others.
for graph_case in empty gain-delay mono blockdc; do
  runtime_check "graph-$graph_case" 120 "$graph_client" "$(winpath "$OUT")" "$graph_case"
done

echo "== The container hosting the runtime's MP3 decoder"
runtime_check mp3-signal 60 "$mp3_client" wave "$(winpath "$OUT")\\mp3_signal.wav"
if [ -s "$OUT/mp3_signal.wav" ]; then
  timeout 120 lame --quiet -t -b 128 --cbr "$OUT/mp3_signal.wav" "$OUT/mp3_signal.mp3" ||
    fail "lame cannot encode the signal"
  runtime_check mp3 180 "$mp3_client" run "$(winpath "$OUT")\\mp3_signal.mp3"
fi

echo "== The container as a DirectSound buffer's effect"
# Wine's audio driver opens ALSA's default device: a null one, configured in
# a home of the check's own, so that no sound card is needed.
mkdir -p "$OUT/dsound-home"
printf 'pcm.!default { type null }\n' >"$OUT/dsound-home/.asoundrc"
HOME=$root/$OUT/dsound-home runtime_check dsound 120 "$dsound_client"

echo "== The Windows build's saved chain on Linux"
export QVX_REGISTRY_FILE=$root/$OUT/linux-registry
for m in QvxContainerDMO QvxSampleDmos; do
  "$LINUX_BUILD/tools/qvxregsvr" /s "$LINUX_BUILD/$m.so" || fail "qvxregsvr $m.so"
done
timeout 120 "$LINUX_BUILD/tools/qvxhost" process --chain-file "$OUT/chain_windows.bin" --save "$OUT/chain_linux.bin" \
  --seconds 0.5 --quiet "$OUT/chain_windows.wav" || fail "the Linux host cannot load the Windows build's chain"
cmp "$OUT/chain_linux.bin" tests/data/chain_gain_delay.bin ||
  fail "the Linux host saves the Windows build's chain differently"
echo "ok   the Linux host loads the Windows build's chain and saves the same bytes"
unset QVX_REGISTRY_FILE

echo "== The property page in a property frame"
client_run 120 page "$(winpath "$OUT")\\page.png"
echo "screenshot: $OUT/page.png (and $OUT/page_refused.png with the refusal)"

echo "== Unregistration"
for dll in "$w_container" "$w_samples"; do
  timeout 60 wine regsvr32 /u /s "$dll" || fail "regsvr32 /u $dll"
done
client_run 120 unregistered

if [ ${#late_failures[@]} -gt 0 ]; then
  fail "the runtime's clients: ${late_failures[*]}"
fi
echo "Wine tests passed in $(( $(date +%s) - start )) s."
