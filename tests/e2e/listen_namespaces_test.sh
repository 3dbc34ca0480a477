#!/usr/bin/env bash
# Who can reach the service over a real network link: two network namespaces of this test's own,
# joined by a veth pair (10.87.65.1/24 in the first, 10.87.65.2/24 in the second), with the service
# in the first. By default only the first namespace's loopback reaches it; with --listen 0.0.0.0 or
# --listen 10.87.65.1 the second namespace does too.
#
# Usage: listen_namespaces_test.sh VELK_BACKEND
# Needs root and iproute2: exits 77 (skipped) when it cannot make the namespaces and their link.
# Nothing is changed outside the two namespaces, which are deleted on exit with all it started.
set -uo pipefail

backend=${1:?usage: $0 VELK_BACKEND}
server_address=10.87.65.1
client_address=10.87.65.2
port=8765
health='{"status":"ok","version":"1.0.0"}'

name=velk-listen-$$-$RANDOM
server_ns=$name-server
client_ns=$name-client
work=$(mktemp -d)
server_pid=

stop_server() {
    if [[ -n $server_pid ]]; then
        kill -KILL "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
        server_pid=
    fi
}

cleanup() {
    stop_server
    ip netns delete "$server_ns" 2>/dev/null
    ip netns delete "$client_ns" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

skip() {
    echo "skipped: $*"
    exit 77
}

if ! command -v ip >/dev/null || ! command -v curl >/dev/null; then skip "ip (iproute2) or curl is missing"; fi
ip netns add "$server_ns" 2>/dev/null || skip "cannot make a network namespace (needs root)"
ip netns add "$client_ns" 2>/dev/null || skip "cannot make a second network namespace"
# Both ends are made inside the namespaces: the machine's own interfaces stay as they are.
ip -n "$server_ns" link add veth0 type veth peer name veth1 netns "$client_ns" 2>/dev/null ||
    skip "cannot make a veth pair"
ip -n "$server_ns" address add "$server_address/24" dev veth0
ip -n "$client_ns" address add "$client_address/24" dev veth1
for ns in "$server_ns" "$client_ns"; do
    ip -n "$ns" link set lo up
done
ip -n "$server_ns" link set veth0 up
ip -n "$client_ns" link set veth1 up

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# GET /api/health at ADDRESS from namespace NS: prints the body, or curl's error.
health_at() {
    local ns=$1 address=$2
    ip netns exec "$ns" curl --silent --show-error --noproxy '*' --connect-timeout 2 --max-time 5 \
        "http://$address:$port/api/health" 2>&1
}

# What a connection to ADDRESS from namespace NS meets: "answered" (the health reply), "refused"
# (a reset: the address is reached and nothing listens there), or the error itself.
reach() {
    local ns=$1 address=$2 body error
    body=$(health_at "$ns" "$address")
    if [[ $body == "$health" ]]; then
        echo answered
        return
    fi
    error=$(ip netns exec "$ns" timeout 3 bash -c "exec 3<>/dev/tcp/$address/$port" 2>&1)
    if [[ $? -ne 0 && $error == *"Connection refused"* ]]; then
        echo refused
    else
        echo "${body:-no answer}; ${error:-connected}"
    fi
}

# Starts the service in the first namespace with ARGS and waits (up to 10 s) until it answers at
# ADDRESS there.
start_server() {
    local address=$1
    shift
    local dir
    dir=$(mktemp -d "$work/run.XXXXXX")
    ip netns exec "$server_ns" "$backend" --working-dir "$dir" "$@" >"$dir/output" 2>&1 &
    server_pid=$!
    for _ in $(seq 200); do
        [[ $(health_at "$server_ns" "$address") == "$health" ]] && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    fail "the service started with '$*' does not answer at $address: $(cat "$dir/output")"
    return 1
}

# service arguments       | from the first namespace:    | from the second:
#                         | 127.0.0.1 | 10.87.65.1       | 10.87.65.1
cases=(
    ""                         answered    refused          refused
    "--listen 0.0.0.0"         answered    answered         answered
    "--listen $server_address" refused     answered         answered
)
for ((i = 0; i < ${#cases[@]}; i += 4)); do
    read -r -a args <<<"${cases[i]}"
    expected=("${cases[@]:i+1:3}")
    ready_at=127.0.0.1
    [[ ${expected[0]} == answered ]] || ready_at=$server_address
    if start_server "$ready_at" "${args[@]}"; then
        got=("$(reach "$server_ns" 127.0.0.1)" "$(reach "$server_ns" "$server_address")"
             "$(reach "$client_ns" "$server_address")")
        where=("127.0.0.1 in the first namespace" "$server_address from the first namespace"
               "$server_address from the second namespace")
        for j in 0 1 2; do
            [[ ${got[j]} == "${expected[j]}" ]] ||
                fail "service started with '${cases[i]}': ${where[j]}: expected ${expected[j]}, got ${got[j]}"
        done
    fi
    stop_server
done

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
