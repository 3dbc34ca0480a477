#!/usr/bin/env bash
# Writes the gzipped manual page velk-backend(1).
#
# Usage: man_page.sh OUTPUT.gz INCLUDE CHANGELOG VERSION SUMMARY SOURCE...
#   SOURCE is `help2man HELP2MAN PROGRAM`: help2man makes the page's synopsis and options from
#   `PROGRAM --help` and its version from `PROGRAM --version`; every other section is INCLUDE's
#   (help2man's include file).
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
wrapper=$(mktemp -d)
trap 'rm -rf "$page" "$wrapper"' EXIT
case $source in
  help2man)
    help2man=$7 program=$8
    # Without --help the program would start the server instead of answering.
    grep -q -a -e --help "$program" || fail "$program has no --help option"
    # help2man is shown the usage line and the options of --help alone: the page's prose is
    # INCLUDE's (a fuller description, the signals, security), which the paragraphs of --help
    # would repeat. The stand-in keeps the program's name, which help2man puts on the page.
    printf '%s\n' '#!/bin/sh' \
      'if [ "$1" = --help ]; then' \
      "  \"\$VELK_PROGRAM\" --help | sed -n -e '/^Usage:/p' -e '/^Options:/,/^  --version/p'" \
      'else' \
      '  exec "$VELK_PROGRAM" "$@"' \
      'fi' >"$wrapper/velk-backend"
    chmod +x "$wrapper/velk-backend"
    VELK_PROGRAM=$program timeout 30 "$help2man" --no-info --section=1 --name="$summary" \
      --include="$include" --output="$page" "$wrapper/velk-backend"
    ;;
esac
grep -q '^\.SH OPTIONS' "$page" || fail "the page has no OPTIONS section"
# A `command` of --help is set in bold, as the include file sets commands.
sed -i -e 's/`\([^`]*\)`/\\fB\1\\fR/g' "$page"
if grep -q '`' "$page"; then fail "a backtick is left in the page: $(grep '`' "$page")"; fi
gzip -9n -c "$page" >"$output"
