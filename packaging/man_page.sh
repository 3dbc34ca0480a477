#!/usr/bin/env bash
# Writes the gzipped manual page velk-backend(1).
#
# Usage: man_page.sh OUTPUT.gz INCLUDE CHANGELOG VERSION SUMMARY SOURCE...
#   SOURCE is `help2man HELP2MAN PROGRAM`: help2man makes the page from `PROGRAM --help` and
#   `PROGRAM --version` and adds the sections of INCLUDE (help2man's include file).
# The page's date is that of the latest CHANGELOG entry, unless SOURCE_DATE_EPOCH says otherwise.
set -euo pipefail

output=$1 include=$2 changelog=$3 version=$4 summary=$5 source=$6
fail() { echo "man_page.sh: $*" >&2; exit 1; }

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  released=$(sed -n 's/^ -- .*>  //p' "$changelog" | head -n 1)
  [ -n "$released" ] || fail "no dated entry in $changelog"
  SOURCE_DATE_EPOCH=$(date -u -d "$released" +%s)
fi
export SOURCE_DATE_EPOCH

page=$(mktemp)
trap 'rm -f "$page"' EXIT
case $source in
  help2man)
    help2man=$7 program=$8
    # Without --help the program would start the server instead of answering.
    grep -q -a -e --help "$program" || fail "$program has no --help option"
    timeout 30 "$help2man" --no-info --section=1 --name="$summary" --include="$include" \
      --output="$page" "$program"
    ;;
esac
grep -q '^\.SH OPTIONS' "$page" || fail "the page has no OPTIONS section"
gzip -9n -c "$page" >"$output"
