#!/usr/bin/env bash
# Writes the gzipped manual page velk-backend(1).
#
# Usage: man_page.sh OUTPUT.gz INCLUDE CHANGELOG VERSION SUMMARY SOURCE...
#   SOURCE is either `help2man HELP2MAN PROGRAM`: help2man makes the page from `PROGRAM --help` and
#   `PROGRAM --version` and adds the sections of INCLUDE (help2man's include file);
#   or `usage USAGE`: the page is merged the same way from USAGE, the roff of the sections that
#   --help would give (SYNOPSIS, DESCRIPTION, OPTIONS), for a program that has no --help.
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
  usage)
    usage=$7
    # help2man's order of sections; the others go after OPTIONS in the order met.
    LC_ALL=C awk -v name="velk\\-backend \\- $summary" \
        -v title="velk-backend $version" -v date="$(date -u -d "@$SOURCE_DATE_EPOCH" '+%B %Y')" '
      function add(section, text) {
        if (!(section in body)) order[++count] = section
        body[section] = body[section] text
      }
      FNR == 1 { section = "" }
      FILENAME == ARGV[1] && /^\[[^]<=>]+\][[:space:]]*$/ {
        section = toupper(substr($0, 2, index($0, "]") - 2)); next
      }
      FILENAME == ARGV[2] && /^\.SH / { section = toupper(substr($0, 5)); gsub(/"/, "", section); next }
      section != "" { add(section, $0 "\n") }
      END {
        printf ".TH VELK\\-BACKEND \"1\" \"%s\" \"%s\" \"User Commands\"\n", date, title
        printf ".SH NAME\n%s\n", name
        split("SYNOPSIS DESCRIPTION OPTIONS", first, " ")
        split("ENVIRONMENT FILES EXAMPLES AUTHOR REPORTING_BUGS COPYRIGHT SEE_ALSO", last, " ")
        for (i = 1; i in first; i++) { placed[first[i]] = 1 }
        for (i = 1; i in last; i++) { gsub(/_/, " ", last[i]); placed[last[i]] = 1 }
        for (i = 1; i in first; i++) emit(first[i])
        for (i = 1; i <= count; i++) if (!(order[i] in placed)) emit(order[i])
        for (i = 1; i in last; i++) emit(last[i])
      }
      function emit(section) {
        if (section in body) printf ".SH %s\n%s", section, body[section]
      }
    ' "$include" "$usage" >"$page"
    ;;
  *) fail "unknown source: $source" ;;
esac
grep -q '^\.SH OPTIONS' "$page" || fail "the page has no OPTIONS section"
gzip -9n -c "$page" >"$output"
