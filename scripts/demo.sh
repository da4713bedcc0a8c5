#!/usr/bin/env bash
# The demo: the updater's main job against two simulated Ethernet modules and a simulated
# update server. Everything runs inside a private network namespace made for the demo, so
# nothing leaves this machine; on exit (Ctrl-C included) every process, namespace and
# temporary file it made is gone.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${CV_DEMO_NAMESPACE:-}" != 1 ]; then
    scripts/install-deps.sh
    echo "building build/updater"
    scripts/configure.sh build >/dev/null
    cmake --build build -j2 --target updater >/dev/null
    flags=-n
    [ "$(id -u)" -ne 0 ] && flags=-rn
    CV_DEMO_NAMESPACE=1 exec unshare "$flags" --kill-child "$0" "$@"
fi

# From here on: inside the demo's own network namespace.
work=$(mktemp -d)
cleanup() {
    trap - EXIT INT TERM
    pkill -TERM -P $$ 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

py=/usr/bin/python3
ip link set lo up
# An input that never ends keeps the simulators running until they are stopped.
mkfifo "$work/quiet"
exec 3<>"$work/quiet"

# await FILE WORD: waits (10 s at most) for WORD to appear in FILE.
await() {
    for _ in $(seq 100); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "demo: no '$2' in $1" >&2
    return 1
}

# module I SERIAL: a simulated module with an Ethernet port in a namespace of its own,
# joined to this one by a veth pair (10.79.I.2 is the module, 10.79.I.1 this side).
module() {
    local i=$1 serial=$2 holder
    unshare -n sleep infinity &
    holder=$!
    while [ "$(readlink /proc/$holder/ns/net)" = "$(readlink /proc/$$/ns/net)" ]; do sleep 0.05; done
    ip link add "cvdemo$i" type veth peer name "cvmod$i" netns "$holder"
    ip addr add "10.79.$i.1/24" dev "cvdemo$i"
    ip link set "cvdemo$i" up
    nsenter -t "$holder" -n sh -c "ip link set lo up && ip addr add 10.79.$i.2/24 dev cvmod$i && ip link set cvmod$i up"
    nsenter -t "$holder" -n $py sim/module.py --tcp "10.79.$i.2:8238" --serial "$serial" --model 0x11 \
        --build 12000 --name "Bench $i" <&3 >"$work/module$i.out" &
    nsenter -t "$holder" -n $py sim/tcpip_discovery.py --listen "10.79.$i.2" --serial "$serial" --port 8238 \
        --model 0x11 >"$work/discovery$i.out" &
    await "$work/module$i.out" ready
    await "$work/discovery$i.out" ready
}

module 1 0001A2B3
module 2 0001A2B4

$py sim/birdfile.py --kind generic --out "$work/12345.bird" --build 12345 --version 2.11.4 \
    --model Gorlin --fw-size 262144 >/dev/null
cat >"$work/catalogue.json" <<EOF
{"modules": {"0001A2B3": {"current": "12345", "firmware": "F",
  "builds": {"12345": {"version": "2.11.4", "bird": "$work/12345.bird"}}, "jwt": "demo.token"}}}
EOF
$py sim/update_server.py --catalogue "$work/catalogue.json" <&3 >"$work/server.out" &
await "$work/server.out" ready
url="http://127.0.0.1:$(sed -n 's/.*port=\([0-9]*\).*/\1/p' "$work/server.out")/cgi/u"
store="$work/store"

step() {
    echo
    echo "\$ build/updater $* -i $store"
    build/updater "$@" -i "$store"
}

step -D -t TCPIP
step -G -U -d 0001A2B3 -u "$url"
step -L -d 0001A2B3
echo
echo "demo: done"
