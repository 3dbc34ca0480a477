#!/usr/bin/env bash
# Sets up the machine, builds, and runs the server in the foreground (extra arguments go to it,
# e.g. --working-dir DIR). A relative DIR is below the folder this script was called from, not
# below the checkout, where the script goes to build.
set -euo pipefail

# --working-dir DIR and --working-dir=DIR made absolute; a value that begins with "-" (another
# option: the server drops a --working-dir without its directory) and every other argument as
# they are.
caller=${PWD%/}
args=()
absolute() {
    case $1 in
        /* | -* | '') printf '%s' "$1" ;;
        *) printf '%s/%s' "$caller" "$1" ;;
    esac
}
while (($# > 0)); do
    case $1 in
        --working-dir)
            args+=("$1")
            if (($# > 1)); then
                args+=("$(absolute "$2")")
                shift
            fi
            ;;
        --working-dir=*) args+=("--working-dir=$(absolute "${1#--working-dir=}")") ;;
        *) args+=("$1") ;;
    esac
    shift
done

cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DVELK_BUILD_TESTS=OFF
exec build/velk-backend ${args[@]+"${args[@]}"}
