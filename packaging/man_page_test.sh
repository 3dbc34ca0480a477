#!/usr/bin/env bash
# The manual page against the program: man(1) renders the page without a warning; every option
# that `velk-backend --help` lists appears in the rendered page, on a line of its own (its name and
# value, the text below), and the page names no other option; the page tells its description once
# (none of the paragraphs of --help besides its options is repeated in it), shows no backtick
# (a `command` of --help is set in bold) and, made on Linux, says nothing of Windows.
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

# Each option's name and value ("--port N", "-h, --help") as --help shows them: then two spaces or
# more and its text, or its text on the next lines. On the page, they are a line of their own.
mapfile -t heads < <(sed -n -E 's/^  (-[a-z], )?(--[a-z][a-z0-9-]*( [A-Z]+)?)( {2,}.*)?$/\1\2/p' <<<"$help")
[ ${#heads[@]} -eq ${#options[@]} ] || fail "--help has ${#options[@]} options, but ${#heads[@]} option lines: ${heads[*]}"
lines=$(sed -E 's/^[[:space:]]+//; s/[[:space:]]+$//' <<<"$rendered")
run_on=()
for head in "${heads[@]}"; do
  grep -q -x -F -e "$head" <<<"$lines" || run_on+=("$head")
done
[ ${#run_on[@]} -eq 0 ] || fail "options whose text runs on from their name on the page: ${run_on[*]}"
# Every option the page names as an entry of its own is one of --help.
mapfile -t entries < <(grep -o -E -e '^(-[a-z], )?--[a-z][a-z0-9-]*( [A-Z]+)?$' <<<"$lines" |
  grep -o -E -e '--[a-z][a-z0-9-]*' | sort -u)
extra=$(comm -13 <(printf '%s\n' "${options[@]}") <(printf '%s\n' "${entries[@]}"))
[ -z "$extra" ] || fail "the page lists options that --help does not: $extra"
# --help's own prose (its description, the paragraphs after the options) is not on the page: the
# page's sections say it once. Each paragraph is known by its first 48 characters.
prose=$(awk '/^Options:/ { skip = 1 } /^  --version/ { skip = 0; next } !skip && !/^Usage:/' <<<"$help")
flat=$(tr -s '[:space:]' ' ' <<<"$rendered")
repeated=()
while IFS= read -r paragraph; do
  start=${paragraph:0:48}
  [ -n "$start" ] && grep -q -F -e "$start" <<<"$flat" && repeated+=("$start")
done < <(awk 'BEGIN { RS = "" } { gsub(/[[:space:]]+/, " "); sub(/^ /, ""); print }' <<<"$prose")
[ ${#repeated[@]} -eq 0 ] || fail "paragraphs of --help repeated on the page: $(printf '\n  %s...' "${repeated[@]}")"
grep -q -F -e '`' <<<"$rendered" && fail "the page shows backticks: $(grep -F -e '`' <<<"$rendered")"
if [ "$(uname -s)" = Linux ] && grep -q -w -e Windows <<<"$rendered"; then
  fail "the page of the Linux program speaks of Windows: $(grep -w -e Windows <<<"$rendered")"
fi
echo "packaging_man_page: the page renders cleanly and names all ${#options[@]} options of --help: ${options[*]}"
