#!/usr/bin/env bash
# The manual page against the program: man(1) renders the page without a warning, and every option
# that `velk-backend --help` lists appears in the rendered page.
#
# Usage: man_page_test.sh PROGRAM PAGE.gz. Run by ctest as packaging_man_page.
# Exits 77 (skipped) after the rendering check while the program has no --help: run with one it
# would start the server instead of answering.
set -euo pipefail

program=$1 page=$2
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

command -v man >/dev/null || skip "man is missing"
[ -f "$page" ] || fail "no manual page at $page"

warnings=$(mktemp)
trap 'rm -f "$warnings"' EXIT
# Rendered as a UTF-8 terminal shows it, unhyphenated and unjustified, so that options stay whole.
rendered=$(MANWIDTH=200 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l --no-hyphenation --no-justification \
  "$page" 2>"$warnings" | col -b)
[ ! -s "$warnings" ] || fail "man warns about the page:"$'\n'"$(cat "$warnings")"
grep -q '^NAME' <<<"$rendered" || fail "the rendered page has no NAME section"

# The program names its options in its --help text as a string; a program without one cannot
# answer --help yet.
grep -q -a -e --help "$program" || skip "the page renders cleanly; $program has no --help to compare yet"
help=$(timeout 30 "$program" --help) || fail "$program --help failed"
mapfile -t options < <(grep -o -E -e '(^|[[:space:],[])--[a-z][a-z0-9-]*' <<<"$help" |
  grep -o -E -e '--[a-z][a-z0-9-]*' | sort -u)
[ ${#options[@]} -gt 0 ] || fail "$program --help lists no option:"$'\n'"$help"
missing=()
for option in "${options[@]}"; do
  grep -q -F -e "$option" <<<"$rendered" || missing+=("$option")
done
[ ${#missing[@]} -eq 0 ] || fail "options of --help missing from the manual page: ${missing[*]}"
echo "packaging_man_page: the page renders cleanly and names all ${#options[@]} options of --help: ${options[*]}"
