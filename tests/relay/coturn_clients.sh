#!/usr/bin/env bash
# The relay against coturn's own client tools, inside a network namespace
# this script creates (a veth pair 10.77.0.1 <-> 10.77.0.2), so relayed
# traffic never leaves it: STUN Binding, allocations and relayed data over
# UDP, TCP and TLS, the relayed address range, and a wrong password.
#
# usage: coturn_clients.sh <orx-relay-harness>   (as root; exit 77 = skipped)
set -u
harness="$1"
if [ "$(id -u)" -ne 0 ] || ! command -v turnutils_uclient >/dev/null || ! command -v unshare >/dev/null; then
  echo "skipped: needs root, unshare and coturn's client tools"
  exit 77
fi
if [ -z "${ORX_IN_NETNS:-}" ]; then
  exec env ORX_IN_NETNS=1 timeout 180 unshare -n "$0" "$@"
fi

work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
failures=0
check() {  # check <name> <condition-result>
  if [ "$2" = 0 ]; then echo "ok: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi
}

ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 10.77.0.1/24 dev v0
ip addr add 10.77.0.2/24 dev v1
ip link set v0 up
ip link set v1 up

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
  -subj /CN=orx-relay-test >/dev/null 2>&1
"$harness" --relay-ip 10.77.0.1 --user relay-user --password relay-pass-1 --port 3478 \
  --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" --tls-port 5349 >"$work/harness.log" 2>&1 &
pids+=($!)
turnutils_peer -L 10.77.0.2 -p 3480 >"$work/peer.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q READY "$work/harness.log" && break; sleep 0.1; done
grep -q READY "$work/harness.log" || { echo "FAIL: relay did not start"; cat "$work/harness.log"; exit 1; }

out=$(timeout 10 turnutils_stunclient -p 3478 10.77.0.1 2>&1)
echo "$out" | grep -q "UDP reflexive addr: 10.77.0.1:"; check "STUN Binding over UDP" $?

# uclient exits 0 even when packets were lost: read its totals.
relay_run() {  # relay_run <name> <extra uclient args...>
  local name="$1"; shift
  local log="$work/$name.log"
  timeout 60 turnutils_uclient -v "$@" -u relay-user -w relay-pass-1 -e 10.77.0.2 -r 3480 -n 30 -m 3 -l 160 10.77.0.1 >"$log" 2>&1
  grep -q "Total lost packets 0 (0.000000%)" "$log"; check "$name: no packet lost" $?
  local sent recv
  sent=$(grep -o 'tot_send_msgs=[0-9]*' "$log" | tail -1 | cut -d= -f2)
  recv=$(grep -o 'tot_recv_msgs=[0-9]*' "$log" | tail -1 | cut -d= -f2)
  [ -n "$sent" ] && [ "$sent" -gt 0 ] && [ "$sent" = "$recv" ]; check "$name: $recv of $sent messages relayed back" $?
  local bad
  bad=$(grep -o 'Received relay addr: [0-9.:]*' "$log" | awk -F: '{ if ($2 != " 10.77.0.1" || $3 < 50000 || $3 > 50500) print }' | wc -l)
  grep -q 'Received relay addr: 10.77.0.1:' "$log" && [ "$bad" = 0 ]; check "$name: relayed addresses are 10.77.0.1:50000-50500" $?
}
relay_run udp -p 3478
relay_run tcp -t -p 3478
relay_run tls -t -S -p 5349
relay_run udp-indications -p 3478 -s   # Send and Data indications instead of channels

timeout 30 turnutils_uclient -u relay-user -w wrong-password -e 10.77.0.2 -r 3480 -n 3 -m 1 -l 100 -p 3478 10.77.0.1 >"$work/wrong.log" 2>&1
grep -q "Cannot complete Allocation" "$work/wrong.log" && ! grep -q "Total lost packets" "$work/wrong.log"
check "a wrong password gets no allocation" $?
timeout 30 turnutils_uclient -u other-user -w relay-pass-1 -e 10.77.0.2 -r 3480 -n 3 -m 1 -l 100 -p 3478 10.77.0.1 >"$work/user.log" 2>&1
grep -q "Cannot complete Allocation" "$work/user.log"; check "another user name gets no allocation" $?

if [ "$failures" -ne 0 ]; then
  echo "--- relay log"; cat "$work/harness.log"
  echo "0 passed, $failures failed"
  exit 1
fi
echo "relay with coturn clients: all checks passed"
