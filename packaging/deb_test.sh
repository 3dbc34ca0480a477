#!/usr/bin/env bash
# The Debian package, end to end: builds it with CPack from BUILD_DIR, checks its fields and files,
# installs it, runs the installed binary the way the systemd user unit does (in a temporary state
# directory), asks for its health, and removes the package again.
#
# Usage: deb_test.sh BUILD_DIR [CPACK]. Run by ctest as packaging_deb, under the fixed_ports lock.
# Exits 77 (skipped) where it must not or cannot install a package: not root, not Debian, or a
# velk-backend package installed already (which it leaves alone).
set -euo pipefail

build=$(cd "$1" && pwd)
cpack=${2:-cpack}
unit=/usr/lib/systemd/user/velk-backend.service

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in dpkg dpkg-deb dpkg-shlibdeps apt-get curl; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
if dpkg-query -W -f='${Status}' velk-backend 2>/dev/null | grep -q 'ok installed'; then
  skip "a velk-backend package is installed already"
fi

work=$(mktemp -d)
pid=
installed=no
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ "$installed" = yes ]; then dpkg --purge velk-backend >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT  # so that cleanup runs when ctest stops the test

echo "== building the package"
(cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log") ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/velk-backend_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one velk-backend_*.deb, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb --info "$deb"

echo "== checking its fields and files"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = velk-backend ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.0.0 ] || fail "Version: $(field Version)"
# The binary needs the C and C++ runtimes only; nothing of Boost or of the test tools.
depends=$(field Depends)
for lib in libc6 libstdc++6 libgcc-s1; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
remaining=$(tr ',' '\n' <<<"$depends" | sed 's/ *(.*//; s/^ *//' | grep -vxE 'libc6|libstdc\+\+6|libgcc-s1' || true)
[ -z "$remaining" ] || fail "Depends names more than the runtimes: $depends"
[ "$(field Recommends)" = "tesseract-ocr, tesseract-ocr-eng" ] || fail "Recommends: $(field Recommends)"

files=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '/$' | sort)
expected=$(printf '%s\n' ./usr/bin/velk-backend ./usr/lib/systemd/user/velk-backend.service \
  ./usr/share/doc/velk-backend/api.md ./usr/share/doc/velk-backend/openapi.yaml | sort)
[ "$files" = "$expected" ] || fail "package files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"

echo "== installing it"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "$deb" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
installed=yes
[ -x /usr/bin/velk-backend ] || fail "/usr/bin/velk-backend is not installed"
[ -f "$unit" ] || fail "$unit is not installed"
if command -v systemd-analyze >/dev/null; then
  # Checks the unit's syntax and that its ExecStart binary exists.
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
fi

echo "== running it as the unit does"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
state="$work/state"  # what systemd's %S is for the user: ~/.local/state
mkdir -p "$state/velk-backend"  # StateDirectory=velk-backend
read -r -a command <<<"${exec_start//%S/$state}"
[ "${command[0]}" = /usr/bin/velk-backend ] || fail "ExecStart runs ${command[0]}"
mkdir "$work/elsewhere"
port_free() { ! curl -s -o /dev/null --max-time 2 http://127.0.0.1:8765/; }
for _ in $(seq 100); do port_free && break; sleep 0.1; done
port_free || fail "port 8765 is in use"
(cd "$work/elsewhere" && exec "${command[@]}" >"$work/stdout" 2>&1) &
pid=$!
for _ in $(seq 100); do
  reply=$(curl -s http://127.0.0.1:8765/api/health || true)
  [ -n "$reply" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/stdout"; fail "the installed service exited"; }
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null || { cat "$work/stdout"; fail "the installed service exited"; }
[ "$reply" = '{"status":"ok","version":"1.0.0"}' ] || fail "health answer: $reply"
[ "$(cat "$work/stdout")" = "Quandrel Velk API server starting on port 8765" ] || fail "stdout: $(cat "$work/stdout")"
[ -f "$state/velk-backend/logs/velk-backend.log" ] || fail "no log in the state directory"
[ ! -e "$work/elsewhere/logs" ] || fail "the log is in the start directory"
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=

echo "== removing it"
dpkg --purge velk-backend
installed=no
[ ! -e /usr/bin/velk-backend ] && [ ! -e "$unit" ] || fail "files left after removal"
echo "packaging_deb: package built, installed, answered and removed"
