#!/usr/bin/env bash
# The Debian package, end to end: builds it with CPack from BUILD_DIR, checks it with lintian, its
# fields and files (the documents' links among them), rates the systemd user unit's sandbox with
# systemd-analyze, installs the package, runs the installed binary the way the unit does (in a
# temporary home and state directory), asks for its health and for the text of an image in that
# home, rotates its log the way the unit's timer does (weekly, and sooner past 10 MB), and removes
# the package again.
#
# Usage: deb_test.sh BUILD_DIR [CPACK]. Run by ctest as packaging_deb, in a network namespace of its own (else under the fixed_ports lock).
# Exits 77 (skipped) where it must not or cannot install a package: not root, not Debian, or a
# velk-backend package installed already (which it leaves alone).
set -euo pipefail

build=$(cd "$1" && pwd)
cpack=${2:-cpack}
units=/usr/lib/systemd/user
unit=$units/velk-backend.service
fixtures=$(cd "$(dirname "$0")/../tests/fixtures" && pwd)

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in dpkg dpkg-deb dpkg-shlibdeps apt-get curl lintian systemd-analyze tesseract logrotate readelf; do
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

echo "== lintian"
# Fails on any error or warning; the informational tags are shown too.
lintian_status=0
lintian --display-info --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors or warnings"

echo "== checking its fields and files"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = velk-backend ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.0.0 ] || fail "Version: $(field Version)"
# The service needs the C and C++ runtimes, its OCR worker Tesseract's library and Leptonica;
# nothing of Boost or of the test tools.
depends=$(field Depends)
for lib in libc6 'libstdc\+\+6' libgcc-s1 libtesseract5 'liblept[0-9]+'; do
  grep -q -E "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
remaining=$(tr ',' '\n' <<<"$depends" | sed 's/ *(.*//; s/^ *//' |
  grep -vxE 'libc6|libstdc\+\+6|libgcc-s1|libtesseract5|liblept[0-9]+' || true)
[ -z "$remaining" ] || fail "Depends names more than the runtimes and Tesseract's libraries: $depends"
[ "$(field Recommends)" = "tesseract-ocr, tesseract-ocr-eng, logrotate" ] || fail "Recommends: $(field Recommends)"
maintainer=$(field Maintainer)
[[ $maintainer =~ ^[^\<\>]+\ \<[^@\<\>]+@[^@\<\>]+\>$ ]] || fail "Maintainer is not \"Name <address>\": $maintainer"

files=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '/$' | sort)
expected=$(printf '%s\n' ./usr/bin/velk-backend ./usr/libexec/velk-backend/velk-ocr-worker \
  ./usr/share/man/man1/velk-backend.1.gz \
  ./usr/lib/systemd/user/velk-backend.service ./usr/lib/systemd/user/velk-backend-logrotate.service \
  ./usr/lib/systemd/user/velk-backend-logrotate.timer ./usr/share/velk-backend/logrotate.conf \
  ./usr/share/doc/velk-backend/{copyright,changelog.gz,README.md,api.md,openapi.yaml} | sort)
[ "$files" = "$expected" ] || fail "package files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"
# The changelog's latest entry is this version's, and the maintainer signs it.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/velk-backend/changelog.gz | gzip -d >"$work/changelog"
[ "$(head -n 1 "$work/changelog")" = "velk-backend (1.0.0) unstable; urgency=medium" ] ||
  fail "changelog starts: $(head -n 1 "$work/changelog")"
grep -q -F -e " -- $maintainer  " "$work/changelog" || fail "the maintainer does not sign the changelog"
# The copyright file carries the notice of CLI11, which is compiled into the binary: the one its
# headers in this build carry.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/velk-backend/copyright >"$work/copyright"
cli11_dir=$(sed -n 's/^CLI11_INCLUDE_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
cli11_notice=$(sed -n 's|^// \(Copyright (c) [0-9, -]*University of Cincinnati\).*|\1|p' "$cli11_dir/CLI/CLI.hpp")
[ -n "$cli11_notice" ] || fail "no copyright line in $cli11_dir/CLI/CLI.hpp"
grep -q -F -e "CLI11: $cli11_notice" "$work/copyright" || fail "the copyright file lacks CLI11's notice ($cli11_notice)"
grep -q -F -e "Redistributions in binary form must reproduce" "$work/copyright" || fail "the copyright file lacks CLI11's licence"
# The documents: every relative link of a Markdown file resolves to a file of the package's
# documents folder, and the README names no installed path that the package lacks.
docs="$work/doc"
mkdir -p "$docs"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$docs" --strip-components=5 ./usr/share/doc/velk-backend
for page in "$docs"/*.md; do
  while read -r target; do
    target=${target%%#*}
    [ -z "$target" ] && continue
    [[ $target =~ ^[a-z]+: ]] && continue  # https:, mailto:
    [ -f "$docs/$target" ] || fail "$(basename "$page") links to $target, which is not in /usr/share/doc/velk-backend"
  done < <(grep -o -E '\]\([^)[:space:]]+\)' "$page" | sed -E 's/^\]\((.*)\)$/\1/')
done
while read -r named; do
  grep -q -x -F -e ".$named" <<<"$files" || grep -q -F -e ".${named%/}/" <<<"$files" ||
    fail "README.md names $named, which the package lacks"
done < <(grep -o -E '`/(usr|etc|var|lib)/[^` ]*`' "$docs/README.md" | tr -d '`')
grep -q -F -e 'scripts/' "$docs/README.md" && fail "README.md describes the source tree (scripts/)"

# The programs hold no compiler version texts (.comment).
for program in ./usr/bin/velk-backend ./usr/libexec/velk-backend/velk-ocr-worker; do
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "$program" >"$work/program"
  sections=$(readelf --wide --section-headers "$work/program")
  ! grep -q -F ' .comment ' <<<"$sections" || fail "$program has a .comment section"
done

echo "== installing it"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "$deb" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
installed=yes
[ -x /usr/bin/velk-backend ] || fail "/usr/bin/velk-backend is not installed"
[ -f "$unit" ] || fail "$unit is not installed"
man -w velk-backend >/dev/null || fail "man does not find velk-backend(1)"
# Syntax, the executables named, and the manual pages named in Documentation=.
systemd-analyze verify "$unit" "$units/velk-backend-logrotate.service" "$units/velk-backend-logrotate.timer" ||
  fail "systemd-analyze verify"
# The exposure of the unit's sandbox, from 0 (shut) to 10 (open): 5.0 at most.
systemd-analyze security --offline=true "$unit" | tail -n 1
systemd-analyze security --offline=true --threshold=50 "$unit" >/dev/null ||
  fail "the unit's exposure is above 5.0:"$'\n'"$(systemd-analyze security --offline=true "$unit")"

echo "== running it as the unit does"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
home="$work/home"
state="$home/.config"  # what systemd's %S is for the user (252, Debian 12: $XDG_CONFIG_HOME)
mkdir -p "$state/velk-backend"  # StateDirectory=velk-backend
read -r -a command <<<"${exec_start//%S/$state}"
[ "${command[0]}" = /usr/bin/velk-backend ] || fail "ExecStart runs ${command[0]}"
[ "$(sed -n 's/^UMask=//p' "$unit")" = 0077 ] || fail "the unit's UMask= is not 0077"
mkdir "$work/elsewhere"
port_free() { ! curl -s -o /dev/null --max-time 2 http://127.0.0.1:8765/; }
for _ in $(seq 100); do port_free && break; sleep 0.1; done
port_free || fail "port 8765 is in use"
# The user manager's environment, roughly: the programs are found along a PATH of the usual folders.
(cd "$work/elsewhere" && umask 0077 &&
  exec env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin "${command[@]}" >"$work/stdout" 2>&1) &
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
log="$state/velk-backend/logs/velk-backend.log"
[ -f "$log" ] || fail "no log in the state directory"
[ "$(stat -c %a "$log")" = 600 ] || fail "the log's mode is $(stat -c %a "$log"), not 600"
[ ! -e "$work/elsewhere/logs" ] || fail "the log is in the start directory"

# An image in the user's home, read by the Tesseract the package recommends.
mkdir -p "$home/Pictures"
cp "$fixtures/hello.png" "$home/Pictures/hello.png"
reply=$(curl -s --max-time 60 -d "{\"imagePath\":\"$home/Pictures/hello.png\"}" http://127.0.0.1:8765/api/extract-text)
[ "$reply" = '{"success":true,"text":"Hello \u003cOCR\u003e \u0026 world"}' ] || fail "extract-text answer: $reply"
# Read by the installed OCR worker, a child of the service, which found it in its private folder.
worker=$(ps -o args= --ppid "$pid" | grep -E '^/usr/bin/\.\./libexec/velk-backend/velk-ocr-worker eng ' || true)
[ -n "$worker" ] || fail "no OCR worker of the installed service: $(ps -o pid,args --ppid "$pid"; cat "$log")"

# A second start while the port is held, as a unit restart meets it: exit status 1, and the reason
# in the log.
status=0
(cd "$work/elsewhere" && umask 0077 &&
  exec timeout 30 env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin "${command[@]}" >/dev/null 2>&1) ||
  status=$?
[ "$status" -eq 1 ] || fail "a second instance ended with status $status, not 1"
grep -q 'listen tcp 127.0.0.1:8765: .*address already in use' "$log" || fail "no listen error in the log:"$'\n'"$(cat "$log")"
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=

echo "== rotating its log as velk-backend-logrotate.service does"
rotation=$units/velk-backend-logrotate.service
[ "$(sed -n 's/^WorkingDirectory=//p' "$rotation")" = "%S/velk-backend" ] || fail "rotation's WorkingDirectory="
rotate=$(sed -n 's/^ExecStart=//p' "$rotation")
read -r -a command <<<"$rotate"
# --force: the first run would only note the date, a week before the next rotation is due.
(cd "$state/velk-backend" && env -i HOME="$home" PATH=/usr/bin:/bin "${command[@]}" --force) ||
  fail "$rotate --force"
[ ! -e "$log" ] && [ -s "$log.1" ] || fail "the log was not moved to velk-backend.log.1"
[ -f "$state/velk-backend/logrotate.state" ] || fail "no logrotate state beside the log"
# Within the week a log is rotated again only when it has passed 10 MB.
(umask 0077 && truncate -s 9M "$log")
(cd "$state/velk-backend" && env -i HOME="$home" PATH=/usr/bin:/bin "${command[@]}") || fail "$rotate"
[ -e "$log" ] && [ ! -e "$log.2.gz" ] || fail "a log of 9 MB was rotated"
truncate -s 11M "$log"
(cd "$state/velk-backend" && env -i HOME="$home" PATH=/usr/bin:/bin "${command[@]}") || fail "$rotate"
[ ! -e "$log" ] && [ -s "$log.1" ] && [ -e "$log.2.gz" ] || fail "a log past 10 MB was not rotated"

echo "== removing it"
dpkg --purge velk-backend
installed=no
while read -r file; do
  [ ! -e "${file#.}" ] || fail "${file#.} left after removal"
done <<<"$files"
[ ! -e /usr/share/doc/velk-backend ] && [ ! -e /usr/share/velk-backend ] || fail "folders left after removal"
echo "packaging_deb: package built, installed, answered and removed"
