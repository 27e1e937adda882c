#!/usr/bin/env bash
# Runs a test program inside private network namespaces with their own mDNS world, so nothing
# the test sends by multicast ever reaches the machine's own interfaces.
#
#   mdns-netns.sh [--no-host-daemon] -- <program> [args...]
#
# Layout: the program runs in a fresh network namespace ("host", veth 10.77.0.1/24) joined by
# a veth pair to a second one ("peer", 10.77.0.2/24). Each side gets its own dbus-daemon (an
# allow-all test policy) and avahi-daemon (own host name, IPv4 only, only its veth). The
# program sees DBUS_SYSTEM_BUS_ADDRESS of the host side, so avahi clients reach the host
# daemon. With --no-host-daemon the host side starts without avahi-daemon.
#
# While it runs, the program may call this script (path in PELLORO_MDNS_NETNS) with:
#   publish <name> <type> <port> [txt...]  publish a service on the peer; prints a handle
#   unpublish <handle>                     withdraw it
#   stop-daemon [signal]                   stop the host avahi-daemon (default TERM)
#   start-daemon                           start the host avahi-daemon and wait until it runs
#   peer <command...>                      run a command on the peer side (its bus, its net)
#
# Exit status: the program's, or 77 (skip) when namespaces cannot be made here (not root, no
# unshare, no veth). Everything started is stopped by process id at the end.
set -uo pipefail

SELF="$(readlink -f "$0")"
SKIP=77
HOST_IF=veth-mdns0
PEER_IF=veth-mdns1
HOST_ADDR=10.77.0.1
PEER_ADDR=10.77.0.2
PEER_NS=mdns-peer
WAIT_STEPS=100 # tenths of a second for daemons and publications to come up

skip() { echo "mdns-netns: skipped: $*" >&2; exit $SKIP; }
fail() { echo "mdns-netns: $*" >&2; exit 1; }

need_tools() {
    local t
    for t in unshare ip dbus-daemon dbus-send avahi-daemon avahi-publish mount; do
        command -v "$t" >/dev/null 2>&1 || skip "$t is not installed"
    done
}

# --- state shared by the commands -------------------------------------------------------------

state() { [ -n "${PELLORO_MDNS_STATE:-}" ] && [ -d "$PELLORO_MDNS_STATE" ] || fail "not inside the harness"; }

bus_config() { # <side> <socket path>
    cat <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
}

avahi_config() { # <host name> <interface>
    cat <<EOF
[server]
host-name=$1
use-ipv4=yes
use-ipv6=no
allow-interfaces=$2
enable-dbus=yes
disallow-other-stacks=no
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-domain=no
[reflector]
enable-reflector=no
[rlimits]
EOF
}

# Waits until the avahi-daemon on the bus in DBUS_SYSTEM_BUS_ADDRESS reports "running" (2).
wait_avahi_running() { # <pid>
    local i
    for ((i = 0; i < WAIT_STEPS; i++)); do
        kill -0 "$1" 2>/dev/null || return 1
        if dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
            org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

wait_for_file() { # <path>
    local i
    for ((i = 0; i < WAIT_STEPS; i++)); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    return 1
}

# Stops one process by id: TERM (or the given signal), then KILL after a grace period.
stop_pid() { # <pid> [signal]
    local pid=$1 sig=${2:-TERM} i
    kill -0 "$pid" 2>/dev/null || return 0
    kill -s "$sig" "$pid" 2>/dev/null
    for ((i = 0; i < 30; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -s KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

record_pid() { echo "$1" >>"$PELLORO_MDNS_STATE/pids"; }

start_host_daemon() {
    rm -f /run/avahi-daemon/pid
    avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title \
        -f "$PELLORO_MDNS_STATE/host-avahi.conf" >>"$PELLORO_MDNS_STATE/host-avahi.log" 2>&1 &
    local pid=$!
    disown "$pid" # stopped by id, maybe with KILL: no job notice from this shell
    record_pid "$pid"
    echo "$pid" >"$PELLORO_MDNS_STATE/host-avahi.pid"
    wait_avahi_running "$pid" || fail "host avahi-daemon did not come up (see $PELLORO_MDNS_STATE/host-avahi.log)"
}

stop_host_daemon() { # [signal]
    local pidfile="$PELLORO_MDNS_STATE/host-avahi.pid"
    [ -f "$pidfile" ] || return 0
    stop_pid "$(cat "$pidfile")" "${1:-TERM}"
    rm -f "$pidfile"
}

# Replaces the calling (sub)shell, so a background "in_peer ... &" has the command's own pid.
in_peer() { # <command...>: the peer's network and bus
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$PELLORO_MDNS_STATE/peer-bus" exec ip netns exec "$PEER_NS" "$@"
}

publish() { # <name> <type> <port> [txt...]
    local n log pid i
    n=$(($(cat "$PELLORO_MDNS_STATE/publications" 2>/dev/null || echo 0) + 1))
    echo "$n" >"$PELLORO_MDNS_STATE/publications"
    log="$PELLORO_MDNS_STATE/publish-$n.log"
    # avahi-publish prints one line once its records are established and then stays.
    in_peer avahi-publish -s "$@" >"$log" 2>&1 &
    pid=$!
    record_pid "$pid"
    echo "$pid" >"$PELLORO_MDNS_STATE/publish-$n.pid"
    for ((i = 0; i < WAIT_STEPS; i++)); do
        grep -q '^Established' "$log" && { echo "$n"; return 0; }
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$log" >&2
    fail "publishing $1 failed"
}

unpublish() { # <handle>
    local pidfile="$PELLORO_MDNS_STATE/publish-$1.pid"
    [ -f "$pidfile" ] || fail "no publication $1"
    stop_pid "$(cat "$pidfile")"
    rm -f "$pidfile"
}

# --- inside the namespaces --------------------------------------------------------------------

teardown() {
    local pid
    if [ -f "$PELLORO_MDNS_STATE/pids" ]; then
        # Newest first: publishers before daemons, daemons before their buses.
        for pid in $(tac "$PELLORO_MDNS_STATE/pids"); do
            stop_pid "$pid"
        done
    fi
    ip netns del "$PEER_NS" 2>/dev/null
    rm -rf "$PELLORO_MDNS_STATE"
}

inner() { # <no-host-daemon 0|1> <program> [args...]
    local no_host_daemon=$1
    shift
    # Private copies of the run folders: avahi's pid file and socket, ip's namespace files.
    mount -t tmpfs tmpfs /run || skip "cannot mount a private /run"
    mkdir -p /run/avahi-daemon /run/netns
    ip link set lo up

    ip netns add "$PEER_NS" || skip "cannot make a network namespace"
    if ! ip link add "$HOST_IF" type veth peer name "$PEER_IF" netns "$PEER_NS" 2>/dev/null; then
        ip netns del "$PEER_NS"
        skip "veth devices are not available"
    fi
    ip addr add "$HOST_ADDR/24" dev "$HOST_IF"
    ip link set "$HOST_IF" multicast on up
    ip -n "$PEER_NS" link set lo up
    ip -n "$PEER_NS" addr add "$PEER_ADDR/24" dev "$PEER_IF"
    ip -n "$PEER_NS" link set "$PEER_IF" multicast on up

    PELLORO_MDNS_STATE=$(mktemp -d /tmp/pelloro-mdns.XXXXXX)
    export PELLORO_MDNS_STATE PELLORO_MDNS_NETNS="$SELF" PELLORO_MDNS_INTERFACE="$HOST_IF"
    export PELLORO_MDNS_HOST_ADDRESS="$HOST_ADDR" PELLORO_MDNS_PEER_ADDRESS="$PEER_ADDR"
    export PELLORO_MDNS_HOST_NAME=pelloro-host PELLORO_MDNS_PEER_NAME=pelloro-peer
    export PELLORO_MDNS_HOST_DAEMON=$((1 - no_host_daemon))
    trap teardown EXIT
    trap 'exit 130' INT TERM

    bus_config host "$PELLORO_MDNS_STATE/host-bus" >"$PELLORO_MDNS_STATE/host-bus.conf"
    bus_config peer "$PELLORO_MDNS_STATE/peer-bus" >"$PELLORO_MDNS_STATE/peer-bus.conf"
    avahi_config pelloro-host "$HOST_IF" >"$PELLORO_MDNS_STATE/host-avahi.conf"
    avahi_config pelloro-peer "$PEER_IF" >"$PELLORO_MDNS_STATE/peer-avahi.conf"

    dbus-daemon --nofork --nopidfile --config-file="$PELLORO_MDNS_STATE/host-bus.conf" \
        >"$PELLORO_MDNS_STATE/host-bus.log" 2>&1 &
    record_pid $!
    ip netns exec "$PEER_NS" dbus-daemon --nofork --nopidfile \
        --config-file="$PELLORO_MDNS_STATE/peer-bus.conf" >"$PELLORO_MDNS_STATE/peer-bus.log" 2>&1 &
    record_pid $!
    wait_for_file "$PELLORO_MDNS_STATE/host-bus" || fail "host dbus-daemon did not start"
    wait_for_file "$PELLORO_MDNS_STATE/peer-bus" || fail "peer dbus-daemon did not start"
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$PELLORO_MDNS_STATE/host-bus"

    # The peer's daemon needs its own run folder; "ip netns exec" gives it a mount namespace.
    in_peer sh -c 'mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon --no-drop-root \
        --no-chroot --no-rlimits --no-proc-title -f "$1"' sh "$PELLORO_MDNS_STATE/peer-avahi.conf" \
        >"$PELLORO_MDNS_STATE/peer-avahi.log" 2>&1 &
    local peer_pid=$!
    record_pid "$peer_pid"
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$PELLORO_MDNS_STATE/peer-bus" wait_avahi_running "$peer_pid" ||
        { cat "$PELLORO_MDNS_STATE/peer-avahi.log" >&2; fail "peer avahi-daemon did not come up"; }

    [ "$no_host_daemon" = 1 ] || start_host_daemon

    "$@"
    local rc=$?
    if [ $rc -ne 0 ] && [ $rc -ne $SKIP ]; then
        echo "mdns-netns: host avahi-daemon log:" >&2
        cat "$PELLORO_MDNS_STATE/host-avahi.log" >&2 2>/dev/null
    fi
    return $rc
}

# --- entry ------------------------------------------------------------------------------------

case "${1:-}" in
publish) shift; state; publish "$@" ;;
unpublish) shift; state; unpublish "$@" ;;
stop-daemon) shift; state; stop_host_daemon "$@" ;;
start-daemon) shift; state; start_host_daemon ;;
peer) shift; state; in_peer "$@" ;;
--inner) shift; inner "$@"; exit $? ;;
*)
    no_host_daemon=0
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
        case "$1" in
        --no-host-daemon) no_host_daemon=1 ;;
        *) fail "unknown option $1" ;;
        esac
        shift
    done
    [ "${1:-}" = "--" ] && shift
    [ $# -gt 0 ] || fail "usage: $0 [--no-host-daemon] -- <program> [args...]"
    [ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
    need_tools
    unshare -n -m -p --fork --propagation private true 2>/dev/null ||
        skip "network namespaces are not available"
    # A process namespace as well: should this script itself be killed, whatever it started
    # dies with the namespace's first process.
    exec unshare -n -m -p --fork --kill-child --mount-proc --propagation private -- \
        "$SELF" --inner "$no_host_daemon" "$@"
    ;;
esac
