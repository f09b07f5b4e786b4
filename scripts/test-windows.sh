#!/usr/bin/env bash
# Cross-builds the Windows side (platform backends, brimsetup.exe, tests/win32) with mingw-w64
# and runs its tests under Wine in a private prefix. Usage: scripts/test-windows.sh
# With BRIM_WINDOWS_PRESET=mingw-core the build also makes brimcore.exe and brimctl.exe against
# the Windows libraries (BRIM_WINDOWS_DEPS_PREFIX, from scripts/setup-windows-deps.sh; `make
# test-windows` does both), and their tests run too, the whole-system test among them, which
# takes brimctl and gatewaysim from the Linux build (BRIM_LINUX_BUILD_DIR, default build/dev).
set -euo pipefail
cd "$(dirname "$0")/.."
export BRIM_LINUX_BUILD_DIR=${BRIM_LINUX_BUILD_DIR:-$PWD/build/dev}

preset=${BRIM_WINDOWS_PRESET:-mingw}
build_dir=build/$preset
export WINEDEBUG=-all
# No Mono or Gecko downloads: the tests are console programs.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${BRIM_WINEPREFIX:-/tmp/brim-wine-$(id -u)}

test -f "$build_dir/build.ninja" ||
  cmake --preset "$preset" ${BRIM_WINDOWS_DEPS_PREFIX:+"-DBRIM_WINDOWS_DEPS_PREFIX=$BRIM_WINDOWS_DEPS_PREFIX"} >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"

started=$(date +%s)
# A server left running on this private prefix (for example a persistent one from a manual run)
# would make the waits below wait forever.
wineserver -k 2>/dev/null || true
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "test-windows: creating the Wine prefix $WINEPREFIX (once)"
  wineboot -i >/dev/null 2>&1
  # Services started before the prefix has settled fail to start: let it finish first.
  wineserver -w
fi
# Wine 8 reports Windows 7 by default; the installer's clean-up task is for later versions.
wine winecfg -v win10 >/dev/null 2>&1 || true
wineserver -w
wineserver -p 2>/dev/null || true  # one server for the whole run
# Bring up Wine's own background processes now, away from the test runner's output pipes, which
# they would otherwise inherit and hold open.
wine cmd /c exit 0 >/dev/null 2>&1 </dev/null || true
status=0
ctest --test-dir "$build_dir" --output-on-failure || status=$?
wineserver -k 2>/dev/null || true
echo "test-windows: Wine run took $(($(date +%s) - started)) s"
exit $status
