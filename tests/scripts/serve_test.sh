#!/usr/bin/env bash
# scripts/serve.sh hands the server a --working-dir below the folder it was called from, whatever
# folder it goes to itself. The script runs as it is, in a copy of the checkout's layout whose
# setup, build and server are stand-ins: the server writes the arguments it was given, one a line.
#
# Usage: serve_test.sh SERVE_SH
set -uo pipefail

serve=${1:?usage: $0 SERVE_SH}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

checkout=$work/checkout
mkdir -p "$checkout/scripts" "$checkout/build" "$work/caller/sub"
cp "$serve" "$checkout/scripts/serve.sh"
printf '#!/bin/sh\nexit 0\n' > "$checkout/scripts/setup.sh"
printf '#!/bin/sh\nexit 0\n' > "$checkout/scripts/build.sh"
# shellcheck disable=SC2016 # the stand-in's own "$@" and "$arg"
printf '#!/bin/sh\nfor arg in "$@"; do printf "%%s\\n" "$arg"; done > "%s"\n' "$work/given" \
    > "$checkout/build/velk-backend"
chmod +x "$checkout/scripts/"*.sh "$checkout/build/velk-backend"

caller=$work/caller
failures=0
# check NAME EXPECTED ARGS...: serve.sh called from $caller with ARGS gives the server EXPECTED
# (its arguments, one a line).
check() {
    local name=$1 expected=$2
    shift 2
    rm -f "$work/given"
    if ! (cd "$caller" && ../checkout/scripts/serve.sh "$@") > "$work/output" 2>&1; then
        echo "FAIL $name: serve.sh failed: $(cat "$work/output")"
        failures=$((failures + 1))
        return
    fi
    local given
    given=$(cat "$work/given" 2>/dev/null)
    if [[ $given != "$expected" ]]; then
        printf 'FAIL %s:\n  expected: %q\n  given:    %q\n' "$name" "$expected" "$given"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

check "relative" $'--working-dir\n'"$caller/sub" --working-dir sub
check "relative, with =" "--working-dir=$caller/sub" --working-dir=sub
check "with a blank" $'--working-dir\n'"$caller/my dir" --working-dir "my dir"
check "dot" $'--working-dir\n'"$caller/." --working-dir .
check "absolute" $'--working-dir\n/srv/velk' --working-dir /srv/velk
check "absolute, with =" "--working-dir=/srv/velk" --working-dir=/srv/velk
check "among others" $'--port\n9000\n--working-dir\n'"$caller/sub"$'\n--log-requests' \
    --port 9000 --working-dir sub --log-requests
check "without its directory, last" $'--port\n9000\n--working-dir' --port 9000 --working-dir
check "followed by another option" $'--working-dir\n--port\n9000' --working-dir --port 9000
check "empty, with =" "--working-dir=" --working-dir=
check "no arguments" ""
check "a value that looks like it" $'--allow-origin\nsub' --allow-origin sub

((failures == 0)) || exit 1
