#!/usr/bin/env bash
# Runs a test program behind a home gateway of its own, in private network namespaces, so the
# NAT-PMP requests and the SSDP multicast it sends never reach the machine's own interfaces.
#
#   gateway-netns.sh [--gateway fake|miniupnpd] -- <program> [args...]
#
# Layout: the program's namespace ("client", veth 10.78.0.2/24, default route 10.78.0.1) and a
# second host's ("pm-lan2", 10.78.0.3/24) share the gateway's home network: a bridge in the
# gateway's namespace ("pm-gw": LAN side 10.78.0.1/24, WAN side 11.22.33.44/24), which joins the
# outside world ("pm-wan", 11.22.33.1/24). The gateway is either
#   fake       tests/fakes/gateway/fake_gateway.py (the default): NAT-PMP, a UPnP Internet
#              Gateway Device and a TCP forwarder from the WAN side for every mapping it holds,
#              with switches for failures and odd answers;
#   miniupnpd  Debian's miniupnpd (nftables backend), forwarding through the kernel's NAT, its
#              rules in an nft table of the harness's own: inet "miniupnpd" with the chains
#              "miniupnpd" (filter), "prerouting_miniupnpd" and "postrouting_miniupnpd" (NAT).
#
# While it runs, the program may call this script (path in PELLORO_GATEWAY_NETNS) with:
#   control <json>        a command for the fake gateway (see fake_gateway.py); prints its answer
#   mappings              the fake gateway's mappings, one tab-separated line each
#   miniupnpd [line...]   (re)start miniupnpd with no mappings and these extra lines of
#                         configuration ("enable_natpmp=no", or permission rules, which come
#                         before the harness's own "allow" for the home network)
#                         ($PELLORO_GATEWAY_STATE/miniupnpd.url then names its description,
#                         for upnpc -u)
#   miniupnpd-stop        stop miniupnpd and drop its mappings
#   nft <args...>         run nft in the gateway's namespace (the table's "input" chain is free
#                         for the tests' own rules; (re)starting miniupnpd empties it)
#   wan <command...>      run a command in the outside world's namespace
#   lan2 <command...>     run a command on the home network's second host
#
# Exit status: the program's, or 77 (skip) when namespaces cannot be made here (not root, no
# unshare, no veth, no miniupnpd); with CI set, these fail instead. Everything started is
# stopped by process id at the end.
set -uo pipefail

SELF="$(readlink -f "$0")"
FAKE="$(dirname "$SELF")/../fakes/gateway/fake_gateway.py"
PYTHON=/usr/bin/python3
MINIUPNPD=/usr/sbin/miniupnpd
SKIP=77
CLIENT_IF=veth-pm0
GW_LAN_IF=veth-pm1
GW_WAN_IF=veth-pm2
WAN_IF=veth-pm3
LAN2_IF=veth-pm4
GW_LAN2_IF=veth-pm5
GW_BRIDGE=br-pm
CLIENT_ADDR=10.78.0.2
LAN2_ADDR=10.78.0.3
GW_LAN_ADDR=10.78.0.1
GW_WAN_ADDR=11.22.33.44
WAN_ADDR=11.22.33.1
GW_NS=pm-gw
WAN_NS=pm-wan
LAN2_NS=pm-lan2
NFT_TABLE=miniupnpd
WAIT_STEPS=100 # tenths of a second for the gateway to come up

skip() {
    if [ -n "${CI:-}" ]; then
        echo "gateway-netns: cannot run (CI is set): $*" >&2
        exit 1
    fi
    echo "gateway-netns: skipped: $*" >&2
    exit $SKIP
}
fail() { echo "gateway-netns: $*" >&2; exit 1; }

state() { [ -n "${PELLORO_GATEWAY_STATE:-}" ] && [ -d "$PELLORO_GATEWAY_STATE" ] || fail "not inside the harness"; }

# Running, not a zombie: a daemon started by an earlier call of this script is reaped by the
# namespace's first process, whenever that gets to it.
alive() { # <pid>
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

stop_pid() { # <pid>
    local pid=$1 i
    alive "$pid" || return 0
    kill -s TERM "$pid" 2>/dev/null
    for ((i = 0; i < 30; i++)); do
        alive "$pid" || return 0
        sleep 0.1
    done
    kill -s KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

control() { # <json>
    "$PYTHON" "$FAKE" control "$PELLORO_GATEWAY_STATE/control.sock" "$1"
}

# A home router's firewall and NAT around the chains miniupnpd fills: answers and the home
# network pass; from the outside, only what a mapping opens. The input chain is the tests' own
# (say, to drop NAT-PMP requests unanswered); starting miniupnpd empties it.
nft_table() {
    cat <<NFT
table inet $NFT_TABLE {
    chain input {
        type filter hook input priority 0; policy accept;
    }
    chain forward {
        type filter hook forward priority 0; policy drop;
        ct state established,related accept
        iifname "$GW_BRIDGE" accept
        jump miniupnpd
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
        oifname "$GW_WAN_IF" masquerade
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
NFT
}

# The harness's settings, those of the extra lines replacing them, then the extra lines, the
# permission rules last: a later "no" for a switch does not undo miniupnpd's earlier "yes".
miniupnpd_config() { # [extra lines...]
    local line key replaced
    while IFS= read -r line; do
        replaced=
        for key in "$@"; do
            [[ "$key" == *=* ]] && [ "${key%%=*}" = "${line%%=*}" ] && replaced=1
        done
        [ -n "$replaced" ] || printf '%s\n' "$line"
    done <<CONF
ext_ifname=$GW_WAN_IF
listening_ip=$GW_BRIDGE
ipv6_disable=yes
http_port=0
enable_natpmp=yes
enable_upnp=yes
secure_mode=yes
system_uptime=no
notify_interval=60
clean_ruleset_interval=0
uuid=3b5e2c8e-4d7a-4f0e-9a51-7f2d1c0b7e31
lease_file=$PELLORO_GATEWAY_STATE/miniupnpd.leases
upnp_table_name=$NFT_TABLE
upnp_nat_table_name=$NFT_TABLE
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
CONF
    for line in "$@"; do printf '%s\n' "$line"; done
    echo "allow 1024-65535 $GW_LAN_ADDR/24 1024-65535"
    echo "deny 0-65535 0.0.0.0/0 0-65535"
}

miniupnpd_stop() {
    local pidfile="$PELLORO_GATEWAY_STATE/miniupnpd.pid" chain
    [ -s "$pidfile" ] && stop_pid "$(cat "$pidfile")"
    rm -f "$pidfile" "$PELLORO_GATEWAY_STATE/miniupnpd.leases" "$PELLORO_GATEWAY_STATE/miniupnpd.url"
    local flush=
    for chain in input miniupnpd prerouting_miniupnpd postrouting_miniupnpd; do
        flush+="flush chain inet $NFT_TABLE $chain; "
    done
    ip netns exec "$GW_NS" nft "$flush"
}

# Whether miniupnpd has opened its sockets: SSDP, its HTTP server and, unless switched off,
# NAT-PMP. Writes the address of its device description for upnpc -u.
miniupnpd_listening() { # <pid>
    local udp tcp port
    udp=$(ss -N "$GW_NS" -H -lnup) && tcp=$(ss -N "$GW_NS" -H -lntp) || return 1
    grep -q ":1900 .*pid=$1," <<<"$udp" || return 1
    grep -q '^enable_natpmp=no$' "$PELLORO_GATEWAY_STATE/miniupnpd.conf" || grep -q ":5351 .*pid=$1," <<<"$udp" ||
        return 1
    port=$(awk -v owner="pid=$1," '$1 == "LISTEN" && index($0, owner) { n = split($4, a, ":"); print a[n]; exit }' <<<"$tcp")
    [ -n "$port" ] || return 1
    echo "http://$GW_LAN_ADDR:$port/rootDesc.xml" >"$PELLORO_GATEWAY_STATE/miniupnpd.url"
}

miniupnpd_start() { # [extra configuration lines...]
    miniupnpd_stop || fail "cannot clear miniupnpd's chains"
    local pidfile="$PELLORO_GATEWAY_STATE/miniupnpd.pid" i pid=
    miniupnpd_config "$@" >"$PELLORO_GATEWAY_STATE/miniupnpd.conf"
    # As a daemon: in the foreground (-d) it logs every port it tries, and a refused NAT-PMP
    # request tries them all. It writes its pid file (-P, in the state folder) as it starts.
    ip netns exec "$GW_NS" "$MINIUPNPD" -f "$PELLORO_GATEWAY_STATE/miniupnpd.conf" -P "$pidfile" </dev/null ||
        fail "miniupnpd did not start"
    for ((i = 0; i < WAIT_STEPS; i++)); do
        [ -z "$pid" ] && [ -s "$pidfile" ] && pid=$(cat "$pidfile")
        if [ -n "$pid" ]; then
            alive "$pid" || break
            miniupnpd_listening "$pid" && return 0
        fi
        sleep 0.1
    done
    fail "miniupnpd did not come up"
}

start_fake() {
    local i
    ip netns exec "$GW_NS" "$PYTHON" "$FAKE" serve "$GW_LAN_ADDR" "$GW_WAN_ADDR" \
        "$PELLORO_GATEWAY_STATE/control.sock" >"$PELLORO_GATEWAY_STATE/gateway.log" 2>&1 &
    echo $! >"$PELLORO_GATEWAY_STATE/gateway.pid"
    for ((i = 0; i < WAIT_STEPS; i++)); do
        [ -S "$PELLORO_GATEWAY_STATE/control.sock" ] && control '{"cmd": "mappings"}' >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    cat "$PELLORO_GATEWAY_STATE/gateway.log" >&2
    fail "the fake gateway did not come up"
}

teardown() {
    [ -f "$PELLORO_GATEWAY_STATE/gateway.pid" ] && stop_pid "$(cat "$PELLORO_GATEWAY_STATE/gateway.pid")"
    [ -f "$PELLORO_GATEWAY_STATE/miniupnpd.pid" ] && stop_pid "$(cat "$PELLORO_GATEWAY_STATE/miniupnpd.pid")"
    ip netns del "$LAN2_NS" 2>/dev/null
    ip netns del "$WAN_NS" 2>/dev/null
    ip netns del "$GW_NS" 2>/dev/null
    rm -rf "$PELLORO_GATEWAY_STATE"
}

inner() { # <gateway> <program> [args...]
    local gateway=$1
    shift
    mount -t tmpfs tmpfs /run || skip "cannot mount a private /run"
    mkdir -p /run/netns
    ip link set lo up

    ip netns add "$GW_NS" || skip "cannot make a network namespace"
    ip netns add "$WAN_NS" || skip "cannot make a network namespace"
    ip netns add "$LAN2_NS" || skip "cannot make a network namespace"
    if ! ip link add "$CLIENT_IF" type veth peer name "$GW_LAN_IF" netns "$GW_NS" 2>/dev/null; then
        ip netns del "$GW_NS"; ip netns del "$WAN_NS"; ip netns del "$LAN2_NS"
        skip "veth devices are not available"
    fi
    if ! ip -n "$GW_NS" link add "$GW_BRIDGE" type bridge mcast_snooping 0 2>/dev/null; then
        ip netns del "$GW_NS"; ip netns del "$WAN_NS"; ip netns del "$LAN2_NS"
        skip "bridge devices are not available"
    fi
    ip -n "$GW_NS" link add "$GW_WAN_IF" type veth peer name "$WAN_IF" netns "$WAN_NS" ||
        fail "cannot link the gateway to the outside"
    ip -n "$LAN2_NS" link add "$LAN2_IF" type veth peer name "$GW_LAN2_IF" netns "$GW_NS" ||
        fail "cannot link the second host to the gateway"
    ip addr add "$CLIENT_ADDR/24" dev "$CLIENT_IF"
    ip link set "$CLIENT_IF" multicast on up
    ip route add default via "$GW_LAN_ADDR"
    ip -n "$GW_NS" link set lo up
    ip -n "$GW_NS" addr add "$GW_LAN_ADDR/24" dev "$GW_BRIDGE"
    ip -n "$GW_NS" link set "$GW_LAN_IF" master "$GW_BRIDGE" up
    ip -n "$GW_NS" link set "$GW_LAN2_IF" master "$GW_BRIDGE" up
    ip -n "$GW_NS" link set "$GW_BRIDGE" multicast on up
    ip -n "$GW_NS" addr add "$GW_WAN_ADDR/24" dev "$GW_WAN_IF"
    ip -n "$GW_NS" link set "$GW_WAN_IF" up
    ip -n "$GW_NS" route add 224.0.0.0/4 dev "$GW_BRIDGE"
    ip -n "$WAN_NS" link set lo up
    ip -n "$WAN_NS" addr add "$WAN_ADDR/24" dev "$WAN_IF"
    ip -n "$WAN_NS" link set "$WAN_IF" up
    # The gateway routes between the client and the outside world (without address
    # translation), so the client reaches services there: an address echo, a tracker.
    ip netns exec "$GW_NS" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward' || fail "cannot route through the gateway"
    ip -n "$WAN_NS" route add "${CLIENT_ADDR%.*}.0/24" via "$GW_WAN_ADDR"
    ip -n "$LAN2_NS" link set lo up
    ip -n "$LAN2_NS" addr add "$LAN2_ADDR/24" dev "$LAN2_IF"
    ip -n "$LAN2_NS" link set "$LAN2_IF" multicast on up
    ip -n "$LAN2_NS" route add default via "$GW_LAN_ADDR"

    PELLORO_GATEWAY_STATE=$(mktemp -d /tmp/pelloro-gateway.XXXXXX)
    export PELLORO_GATEWAY_STATE PELLORO_GATEWAY_NETNS="$SELF" PELLORO_GATEWAY_INTERFACE="$CLIENT_IF"
    export PELLORO_GATEWAY_CLIENT_ADDRESS="$CLIENT_ADDR" PELLORO_GATEWAY_ADDRESS="$GW_LAN_ADDR"
    export PELLORO_GATEWAY_EXTERNAL_ADDRESS="$GW_WAN_ADDR" PELLORO_GATEWAY_WAN_ADDRESS="$WAN_ADDR"
    export PELLORO_GATEWAY_SECOND_CLIENT_ADDRESS="$LAN2_ADDR" PELLORO_GATEWAY_KIND="$gateway"
    trap teardown EXIT
    trap 'exit 130' INT TERM

    if [ "$gateway" = miniupnpd ]; then
        ip netns exec "$GW_NS" sysctl -q -w net.ipv4.ip_forward=1 || fail "cannot forward in the gateway"
        nft_table | ip netns exec "$GW_NS" nft -f - || skip "cannot load an nftables table"
        miniupnpd_start
    else
        start_fake
    fi

    "$@"
    local rc=$?
    if [ $rc -ne 0 ] && [ $rc -ne $SKIP ]; then
        echo "gateway-netns: the gateway:" >&2
        if [ "$gateway" = miniupnpd ]; then
            cat "$PELLORO_GATEWAY_STATE/miniupnpd.conf" >&2
            ip netns exec "$GW_NS" nft list table inet "$NFT_TABLE" >&2
        else
            cat "$PELLORO_GATEWAY_STATE/gateway.log" >&2 2>/dev/null
        fi
    fi
    return $rc
}

case "${1:-}" in
control) shift; state; control "$@" ;;
mappings) shift; state; "$PYTHON" "$FAKE" mappings "$PELLORO_GATEWAY_STATE/control.sock" ;;
miniupnpd) shift; state; miniupnpd_start "$@" ;;
miniupnpd-stop) shift; state; miniupnpd_stop ;;
nft) shift; state; exec ip netns exec "$GW_NS" nft "$@" ;;
wan) shift; state; exec ip netns exec "$WAN_NS" "$@" ;;
lan2) shift; state; exec ip netns exec "$LAN2_NS" "$@" ;;
--inner) shift; inner "$@"; exit $? ;;
*)
    gateway=fake
    if [ "${1:-}" = "--gateway" ]; then
        gateway=${2:-}
        shift 2
    fi
    [ "${1:-}" = "--" ] && shift
    [ $# -gt 0 ] || fail "usage: $0 [--gateway fake|miniupnpd] -- <program> [args...]"
    [ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
    for t in unshare ip mount; do command -v "$t" >/dev/null 2>&1 || skip "$t is not installed"; done
    case "$gateway" in
    fake) [ -x "$PYTHON" ] || skip "$PYTHON is not installed" ;;
    miniupnpd)
        [ -x "$MINIUPNPD" ] || skip "$MINIUPNPD is not installed (package miniupnpd-nftables)"
        command -v nft >/dev/null 2>&1 || skip "nft is not installed (package nftables)"
        ;;
    *) fail "unknown gateway: $gateway" ;;
    esac
    unshare -n -m -p --fork --propagation private true 2>/dev/null ||
        skip "network namespaces are not available"
    # A process namespace as well: should this script itself be killed, whatever it started
    # dies with the namespace's first process.
    exec unshare -n -m -p --fork --kill-child --mount-proc --propagation private -- "$SELF" --inner "$gateway" "$@"
    ;;
esac
