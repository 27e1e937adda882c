#!/usr/bin/env bash
# Runs a test program behind a home gateway of its own, in private network namespaces, so the
# NAT-PMP requests and the SSDP multicast it sends never reach the machine's own interfaces.
#
#   gateway-netns.sh -- <program> [args...]
#
# Layout: the program's namespace ("client", veth 10.78.0.2/24, default route 10.78.0.1) joins
# the gateway's ("pm-gw": LAN side 10.78.0.1/24, WAN side 11.22.33.44/24), which joins the
# outside world ("pm-wan", 11.22.33.1/24). The gateway runs tests/fakes/gateway/fake_gateway.py:
# NAT-PMP, a UPnP Internet Gateway Device, and a TCP forwarder from the WAN side for every
# mapping it holds.
#
# While it runs, the program may call this script (path in PELLORO_GATEWAY_NETNS) with:
#   control <json>        a command for the fake gateway (see fake_gateway.py); prints its answer
#   mappings              the gateway's mappings, one tab-separated line each
#   wan <command...>      run a command in the outside world's namespace
#
# Exit status: the program's, or 77 (skip) when namespaces cannot be made here (not root, no
# unshare, no veth). Everything started is stopped by process id at the end.
set -uo pipefail

SELF="$(readlink -f "$0")"
FAKE="$(dirname "$SELF")/../fakes/gateway/fake_gateway.py"
PYTHON=/usr/bin/python3
SKIP=77
CLIENT_IF=veth-pm0
GW_LAN_IF=veth-pm1
GW_WAN_IF=veth-pm2
WAN_IF=veth-pm3
CLIENT_ADDR=10.78.0.2
GW_LAN_ADDR=10.78.0.1
GW_WAN_ADDR=11.22.33.44
WAN_ADDR=11.22.33.1
GW_NS=pm-gw
WAN_NS=pm-wan
WAIT_STEPS=100 # tenths of a second for the fake gateway to come up

skip() { echo "gateway-netns: skipped: $*" >&2; exit $SKIP; }
fail() { echo "gateway-netns: $*" >&2; exit 1; }

state() { [ -n "${PELLORO_GATEWAY_STATE:-}" ] && [ -d "$PELLORO_GATEWAY_STATE" ] || fail "not inside the harness"; }

stop_pid() { # <pid>
    local pid=$1 i
    kill -0 "$pid" 2>/dev/null || return 0
    kill -s TERM "$pid" 2>/dev/null
    for ((i = 0; i < 30; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -s KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

control() { # <json>
    "$PYTHON" "$FAKE" control "$PELLORO_GATEWAY_STATE/control.sock" "$1"
}

teardown() {
    [ -f "$PELLORO_GATEWAY_STATE/gateway.pid" ] && stop_pid "$(cat "$PELLORO_GATEWAY_STATE/gateway.pid")"
    ip netns del "$WAN_NS" 2>/dev/null
    ip netns del "$GW_NS" 2>/dev/null
    rm -rf "$PELLORO_GATEWAY_STATE"
}

inner() { # <program> [args...]
    mount -t tmpfs tmpfs /run || skip "cannot mount a private /run"
    mkdir -p /run/netns
    ip link set lo up

    ip netns add "$GW_NS" || skip "cannot make a network namespace"
    ip netns add "$WAN_NS" || skip "cannot make a network namespace"
    if ! ip link add "$CLIENT_IF" type veth peer name "$GW_LAN_IF" netns "$GW_NS" 2>/dev/null; then
        ip netns del "$GW_NS"; ip netns del "$WAN_NS"
        skip "veth devices are not available"
    fi
    ip -n "$GW_NS" link add "$GW_WAN_IF" type veth peer name "$WAN_IF" netns "$WAN_NS" ||
        fail "cannot link the gateway to the outside"
    ip addr add "$CLIENT_ADDR/24" dev "$CLIENT_IF"
    ip link set "$CLIENT_IF" multicast on up
    ip route add default via "$GW_LAN_ADDR"
    ip -n "$GW_NS" link set lo up
    ip -n "$GW_NS" addr add "$GW_LAN_ADDR/24" dev "$GW_LAN_IF"
    ip -n "$GW_NS" link set "$GW_LAN_IF" multicast on up
    ip -n "$GW_NS" addr add "$GW_WAN_ADDR/24" dev "$GW_WAN_IF"
    ip -n "$GW_NS" link set "$GW_WAN_IF" up
    ip -n "$GW_NS" route add 224.0.0.0/4 dev "$GW_LAN_IF"
    ip -n "$WAN_NS" link set lo up
    ip -n "$WAN_NS" addr add "$WAN_ADDR/24" dev "$WAN_IF"
    ip -n "$WAN_NS" link set "$WAN_IF" up
    # The gateway routes between the client and the outside world (without address
    # translation), so the client reaches services there: an address echo, a tracker.
    ip netns exec "$GW_NS" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward' || fail "cannot route through the gateway"
    ip -n "$WAN_NS" route add "${CLIENT_ADDR%.*}.0/24" via "$GW_WAN_ADDR"

    PELLORO_GATEWAY_STATE=$(mktemp -d /tmp/pelloro-gateway.XXXXXX)
    export PELLORO_GATEWAY_STATE PELLORO_GATEWAY_NETNS="$SELF" PELLORO_GATEWAY_INTERFACE="$CLIENT_IF"
    export PELLORO_GATEWAY_CLIENT_ADDRESS="$CLIENT_ADDR" PELLORO_GATEWAY_ADDRESS="$GW_LAN_ADDR"
    export PELLORO_GATEWAY_EXTERNAL_ADDRESS="$GW_WAN_ADDR" PELLORO_GATEWAY_WAN_ADDRESS="$WAN_ADDR"
    trap teardown EXIT
    trap 'exit 130' INT TERM

    ip netns exec "$GW_NS" "$PYTHON" "$FAKE" serve "$GW_LAN_ADDR" "$GW_WAN_ADDR" \
        "$PELLORO_GATEWAY_STATE/control.sock" >"$PELLORO_GATEWAY_STATE/gateway.log" 2>&1 &
    echo $! >"$PELLORO_GATEWAY_STATE/gateway.pid"
    local i
    for ((i = 0; i < WAIT_STEPS; i++)); do
        [ -S "$PELLORO_GATEWAY_STATE/control.sock" ] && control '{"cmd": "mappings"}' >/dev/null 2>&1 && break
        sleep 0.1
    done
    [ $i -lt $WAIT_STEPS ] || { cat "$PELLORO_GATEWAY_STATE/gateway.log" >&2; fail "the fake gateway did not come up"; }

    "$@"
    local rc=$?
    if [ $rc -ne 0 ] && [ $rc -ne $SKIP ]; then
        echo "gateway-netns: fake gateway log:" >&2
        cat "$PELLORO_GATEWAY_STATE/gateway.log" >&2 2>/dev/null
    fi
    return $rc
}

case "${1:-}" in
control) shift; state; control "$@" ;;
mappings) shift; state; "$PYTHON" "$FAKE" mappings "$PELLORO_GATEWAY_STATE/control.sock" ;;
wan) shift; state; exec ip netns exec "$WAN_NS" "$@" ;;
--inner) shift; inner "$@"; exit $? ;;
*)
    [ "${1:-}" = "--" ] && shift
    [ $# -gt 0 ] || fail "usage: $0 -- <program> [args...]"
    [ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
    for t in unshare ip mount; do command -v "$t" >/dev/null 2>&1 || skip "$t is not installed"; done
    [ -x "$PYTHON" ] || skip "$PYTHON is not installed"
    unshare -n -m -p --fork --propagation private true 2>/dev/null ||
        skip "network namespaces are not available"
    # A process namespace as well: should this script itself be killed, whatever it started
    # dies with the namespace's first process.
    exec unshare -n -m -p --fork --kill-child --mount-proc --propagation private -- "$SELF" --inner "$@"
    ;;
esac
