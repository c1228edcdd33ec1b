#!/usr/bin/env bash
# Scale-out demo and test on this machine, loopback only: a 3-node NATS
# cluster with one replicated JetStream stream per partition, 2 gateways
# sending a simulated fleet, and ingest workers that are killed with SIGKILL
# at random moments and replaced, while one NATS node is restarted. At the
# end every reading the workers wrote is compared with what was sent, the
# workers' metrics and status page (loaded in headless Chromium, screenshot
# kept as build/cluster/status.png) with those counts, and a gateway's
# metrics with the packets it was fed.
#
#   scripts/cluster.sh            short run (the test suite runs this), with TLS
#                                 and a user and password on the clients' side
#   scripts/cluster.sh --long     longer, larger and more kills
#   scripts/cluster.sh --bench    figures: latency and memory at 2 x 5,000 readings/s with
#                                 2 workers, then the drain of filled streams by one
#                                 partition thread alone, by 1 and by 2 workers
#   scripts/cluster.sh --mqtt     MQTT on every node: simulated devices (examples/device)
#                                 and one raw mosquitto_pub source besides a gateway, a
#                                 node killed and restarted while they publish
#   scripts/cluster.sh --faults   one scenario per fault, each on a fresh cluster:
#                                 gateway SIGKILL (fleet and packet feed), quorum outage, full disk, paused
#                                 owner, meta leader killed, whole cluster restarted
# Options: --keep (leave the work directory), --seed N (kill timing),
#          --scenario NAME (with --faults: run only this one; may be repeated),
#          --tls / --plain (TLS and credentials on or off; on only in the short run).
# Environment: KV_WORKER_OPTS adds options to every worker (e.g. "--batch 1024").
source "$(dirname "$0")/common.sh"
# Killed children and polls end with non-zero statuses on purpose; every
# status that matters is checked explicitly.
set +e

MODE=short
KEEP=0
ONLY=""
SEED=$$
while [ $# -gt 0 ]; do
    case "$1" in
        --long) MODE=long ;;
        --bench) MODE=bench ;;
        --faults) MODE=faults ;;
        --keep) KEEP=1 ;;
        --tls) TLS=1 ;;
        --plain) TLS=0 ;;
        --seed) SEED="$2"; shift ;;
        --scenario) ONLY+=" $2 "; shift ;;
        --mqtt) MODE=mqtt ;;
        -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
RANDOM=$SEED
[ -n "${TLS:-}" ] || { [ "$MODE" = short ] && TLS=1 || TLS=0; }
[ "$MODE" = mqtt ] && [ "$TLS" = 1 ] && { echo "--mqtt runs without TLS" >&2; exit 2; }

case "$MODE" in
    # partitions, workers, sources per gateway, rounds, readings/s per gateway, kills
    short) P=6;  W=3; SOURCES=100; ROUNDS=60;  RATE=500;  KILLS=20 ;;
    long)  P=12; W=3; SOURCES=500; ROUNDS=400; RATE=1500; KILLS=150 ;;
    bench) P=8;  W=2; SOURCES=500; ROUNDS=100; RATE=5000; KILLS=0; BULK_ROUNDS=200 ;;
    mqtt)  P=6;  W=3; SOURCES=50;  ROUNDS=60;  RATE=200;  KILLS=10 ;;
    faults) P=6; W=3; SOURCES=100; ROUNDS=60;  RATE=500;  KILLS=0 ;;
esac

kv_base_packages
kv_need_packages libnats-dev nats-server libmicrohttpd-dev libtomlplusplus-dev chromium openssl
[ "$MODE" = mqtt ] && kv_need_packages libpaho-mqtt-dev mosquitto-clients
DEVICES=5 DEVICE_READINGS=200  # the MQTT run's simulated devices, each sending this many readings
PY=$(kv_python)

# The services are built the way any C++ host builds against the library:
# from its installed header and CMake package.
BUILD=$(kv_build release)
OUT="$ROOT/build/cluster"
cmake --install "$BUILD" --prefix "$OUT/prefix" --component c >/dev/null
cmake -S "$ROOT/services" -B "$OUT/services" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$OUT/prefix" >/dev/null
cmake --build "$OUT/services" -j"$(nproc)" >&2
"$OUT/services/kv_services_tests" --gtest_brief=1 || exit 1
if [ "$MODE" = mqtt ]; then
    cmake -S "$ROOT/examples/device" -B "$OUT/device" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$OUT/prefix" >/dev/null && cmake --build "$OUT/device" >&2 || exit 1
fi
GATEWAY="$OUT/services/kv_gateway"
WORKER="$OUT/services/kv_worker"

WORK=$(mktemp -d /tmp/kv-cluster.XXXXXX)
declare -a NODE_PID=() WORKER_PID=() GATEWAY_PID=()

stop_pid() {  # TERM, then KILL if it does not end within 10 s
    local pid="$1"
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}

cleanup() {
    local pid
    touch "$WORK/feed.release" 2>/dev/null
    for pid in "${GATEWAY_PID[@]}" "${WORKER_PID[@]}" "${NODE_PID[@]}"; do
        [ -n "$pid" ] && stop_pid "$pid"
    done
    if [ "$KEEP" = 1 ]; then echo "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# Nine free loopback ports: three for clients, three for the cluster routes,
# three for the nodes' monitoring (which node leads JetStream's meta group),
# three for MQTT.
read -r -a PORTS <<<"$("$PY" - <<'EOF'
import socket
socks = [socket.socket() for _ in range(12)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
)"
URLS="nats://127.0.0.1:${PORTS[0]},nats://127.0.0.1:${PORTS[1]},nats://127.0.0.1:${PORTS[2]}"

# Options every gateway and worker reads from one config file, as a
# deployment would; with TLS it names a CA and server certificate made here
# and a password kept in a file of its own.
NODE_SECURITY=""
{
    echo "servers = \"$URLS\""
    echo "partitions = $P"
} >"$WORK/kv.toml"
if [ "$TLS" = 1 ]; then
    (
        cd "$WORK" || exit 1
        ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
        openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj /CN=kv-cluster-test-ca &&
        openssl req "${ec[@]}" -keyout server.key -out server.csr -subj /CN=127.0.0.1 &&
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
            -extfile <(echo "subjectAltName=IP:127.0.0.1,DNS:localhost") &&
        (umask 077 && openssl rand -hex 24 >nats.password)
    ) >"$WORK/openssl.log" 2>&1 || { echo "could not make the test certificates:" >&2; cat "$WORK/openssl.log" >&2; exit 1; }
    NODE_SECURITY="tls { cert_file: \"$WORK/server.pem\", key_file: \"$WORK/server.key\", timeout: 5 }
authorization { users: [ { user: kv, password: \"$(cat "$WORK/nats.password")\" } ] }"
    {
        echo "user = \"kv\""
        echo "password-file = \"$WORK/nats.password\""
        echo "[tls]"
        echo "ca = \"$WORK/ca.pem\""
    } >>"$WORK/kv.toml"
fi

for i in 0 1 2; do
    routes=""
    for j in 0 1 2; do
        [ "$j" != "$i" ] && routes+="nats-route://127.0.0.1:${PORTS[$((3 + j))]}, "
    done
    mkdir -p "$WORK/n$i"
    cat >"$WORK/n$i.conf" <<EOF
server_name: n$i
listen: 127.0.0.1:${PORTS[$i]}
http: 127.0.0.1:${PORTS[$((6 + i))]}
jetstream { store_dir: "$WORK/n$i", max_memory_store: 64MB, max_file_store: 4GB }
cluster { name: kv, listen: 127.0.0.1:${PORTS[$((3 + i))]}, routes: [ ${routes%, } ] }
$NODE_SECURITY
$([ "$MODE" = mqtt ] && echo "mqtt { listen: 127.0.0.1:${PORTS[$((9 + i))]} }")
EOF
done

start_node() {
    nats-server -c "$WORK/n$1.conf" >>"$WORK/n$1.log" 2>&1 &
    NODE_PID[$1]=$!
}

wait_node_ready() {  # the node's own log says when it serves clients
    local want="$2"
    for _ in $(seq 300); do
        [ "$(grep -c 'Server is ready' "$WORK/n$1.log" 2>/dev/null)" -ge "$want" ] && return 0
        kill -0 "${NODE_PID[$1]}" 2>/dev/null || break
        sleep 0.1
    done
    echo "NATS node $1 did not become ready; its log:" >&2
    tail -20 "$WORK/n$1.log" >&2
    return 1
}

# start_worker SLOT SLOTS DURABLE DATA
start_worker() {
    "$WORKER" --config "$WORK/kv.toml" --slot "$1" --slots "$2" --durable "$3" --data "$4" \
        $WORKER_OPTS >>"$WORK/worker-$3-$1.log" 2>&1 &
    WORKER_PID[$1]=$!
}
# Extra worker options for a whole run, e.g. KV_WORKER_OPTS="--batch 1024".
WORKER_OPTS="${KV_WORKER_OPTS:-}"

# start_gateway N FIRST_AID RATE PREFIX
GATEWAY_LOGS=()
start_gateway() {
    GATEWAY_LOGS+=("$WORK/gateway-$4$1.log")
    "$GATEWAY" --config "$WORK/kv.toml" --first-aid "$2" --sources "$SOURCES" --rounds "$ROUNDS" \
        --rate "$3" --seed "$((SEED + $1))" --id-prefix "$4" --facts "$WORK/facts-$4$1.jsonl" $GATEWAY_OPTS \
        >>"$WORK/gateway-$4$1.log" 2>&1 &
    GATEWAY_PID[$1]=$!
}

GATEWAY_OPTS=""

# A third gateway reads a packet feed on stdin, written by the Python example
# sender (a Python main job feeds a gateway this way); what those packets must
# render to comes from decoding them on one fresh context.
start_feed() {
    local env=(env PYTHONPATH="$ROOT/python" KORVANTESSEL_LIBRARY="$(ls "$BUILD"/korvantessel_tamrel.cpython-313-*.so)")
    "${env[@]}" "$PY" "$ROOT/examples/python/sender.py" --mode batch --devices 20 --rounds 10 \
        --out "$WORK/feed.b64" >/dev/null 2>&1 &&
    "${env[@]}" "$PY" "$ROOT/services/check_outputs.py" --render-packets "$WORK/feed.b64" "$WORK/facts-feed.jsonl" ||
        { echo "could not write the packet feed" >&2; return 1; }
    GATEWAY_LOGS+=("$WORK/gateway-feed.log")
    # Its input stays open after the feed until its metrics have been
    # checked (release_feed), so the gateway is still there to be asked.
    {
        cat "$WORK/feed.b64"
        while [ -d "$WORK" ] && [ ! -e "$WORK/feed.release" ]; do sleep 0.2; done
    } | "$GATEWAY" --config "$WORK/kv.toml" --packets - >"$WORK/gateway-feed.log" 2>&1 &
    GATEWAY_PID[2]=$!
}

# http_url LOG: where the program that wrote LOG serves its metrics (its last start).
http_url() { grep -o 'http on [0-9.]*:[0-9]*' "$1" 2>/dev/null | tail -1 | sed 's|http on |http://|'; }

# Once the feed gateway has stored the whole feed: checks its metrics
# against the feed and lets it finish. Returns 0 once that has happened.
FEED_RELEASED=0
release_feed() {
    [ $FEED_RELEASED = 1 ] && return 0
    local url depth
    url=$(http_url "$WORK/gateway-feed.log")
    [ -n "$url" ] || return 1
    depth=$(curl -sf "$url/metrics" | awk '$1 == "kv_gateway_accepted_total" {a = $2} $1 == "kv_gateway_outbox_depth" {d = $2} END {print a " " d}')
    [ "$depth" = "$(count_lines "$WORK/feed.b64") 0" ] || return 1
    "$PY" "$ROOT/services/check_ops.py" gateway --packets "$(count_lines "$WORK/feed.b64")" "$url" || failures=$((failures + 1))
    FEED_RELEASED=1
    touch "$WORK/feed.release"
}

# Checks the running workers' metrics against the readings sent (waiting
# for them to catch up with their streams), then, in the short run, loads
# the status page of the worker that applied the most (the one whose rate
# line shows the run) in headless Chromium, compares its table with the
# metrics and keeps a screenshot.
check_ops() {
    local i urls=() rc=0 chrome copies=() page="" most=-1 n
    for i in "${!WORKER_PID[@]}"; do urls+=("$(http_url "$WORK/worker-ingest-$i.log")"); done
    [ "$MODE" = mqtt ] && copies=(--copies)
    "$PY" "$ROOT/services/check_ops.py" workers --sent "$1" "${copies[@]}" "${urls[@]}" || rc=1
    [ "$MODE" = short ] || return $rc
    for i in "${urls[@]}"; do
        n=$(curl -sf "$i/metrics" | awk '$1 ~ /^kv_worker_readings_total/ {t += $2} END {print t + 0}')
        [ "$n" -gt "$most" ] && { most=$n; page=$i; }
    done
    chrome=(timeout 120 chromium --headless --no-sandbox --disable-gpu --user-data-dir="$WORK/chromium")
    "${chrome[@]}" --dump-dom "$page/" >"$WORK/status.html" 2>"$WORK/chromium.log" &&
        "$PY" "$ROOT/services/check_ops.py" page --dom "$WORK/status.html" "$page" || rc=1
    "${chrome[@]}" --screenshot="$OUT/status.png" --window-size=1200,420 "$page/" >>"$WORK/chromium.log" 2>&1 &&
        echo "status page screenshot: $OUT/status.png" || { echo "no screenshot:" >&2; tail -5 "$WORK/chromium.log" >&2; rc=1; }
    return $rc
}

# The MQTT run's devices: DEVICES copies of the C example, each its own
# source, given the MQTT ports of all three nodes starting with node i mod 3
# (so some are connected to the node that is killed); each appends the
# packets it made to a file, decoded afterwards into what must come out.
declare -a DEVICE_PID=()
start_devices() {
    local i brokers
    for i in $(seq 0 $((DEVICES - 1))); do
        brokers="tcp://127.0.0.1:${PORTS[$((9 + i % 3))]},tcp://127.0.0.1:${PORTS[$((9 + (i + 1) % 3))]}"
        brokers+=",tcp://127.0.0.1:${PORTS[$((9 + (i + 2) % 3))]}"
        "$OUT/device/kv_device" --broker "$brokers" --aid $((5000 + i)) --partitions "$P" \
            --readings "$DEVICE_READINGS" --interval-ms 25 --sent "$WORK/device-$i.b64" >"$WORK/device-$i.log" 2>&1 &
        DEVICE_PID[$i]=$!
    done
}

# One source published without the library's client code: mosquitto_pub
# sends packets of the Python example sender (source 100), each in an
# envelope written here, at QoS 1; a publish that fails is sent again (the
# worker drops a second copy by its sequence).
publish_raw() {
    local env=(env PYTHONPATH="$ROOT/python" KORVANTESSEL_LIBRARY="$(ls "$BUILD"/korvantessel_tamrel.cpython-313-*.so)")
    local f n=0 try
    "${env[@]}" "$PY" "$ROOT/examples/python/sender.py" --mode run --devices 1 --rounds 5 --out "$WORK/raw.b64" \
        >/dev/null 2>&1 || return 1
    "$PY" - "$WORK/raw.b64" "$WORK/raw" <<'EOF2' || return 1
import base64, random, struct, sys
seq = random.randrange(1 << 32)
for i, line in enumerate(open(sys.argv[1])):
    with open(f"{sys.argv[2]}-{i}.bin", "wb") as f:
        f.write(bytes([1]) + struct.pack(">I", (seq + i) & 0xFFFFFFFF) + base64.b64decode(line))
EOF2
    for f in "$WORK"/raw-*.bin; do
        for try in $(seq 20); do
            mosquitto_pub -p "${PORTS[$((9 + try % 3))]}" -q 1 -i kv-raw-100 -t "kv/in/$((100 % P))" -f "$f" && break
            sleep 0.3
        done
        [ "$try" -lt 20 ] || return 1
        n=$((n + 1))
    done
    echo "mosquitto_pub: $n enveloped packets of source 100 published"
}

devices_running() {
    local pid
    for pid in "${DEVICE_PID[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done
    return 1
}

# Waits for the devices and writes what their packets must render to.
finish_devices() {
    local i rc=0 env=(env PYTHONPATH="$ROOT/python" KORVANTESSEL_LIBRARY="$(ls "$BUILD"/korvantessel_tamrel.cpython-313-*.so)")
    for i in "${!DEVICE_PID[@]}"; do
        wait "${DEVICE_PID[$i]}" || { echo "device $i failed:" >&2; tail -5 "$WORK/device-$i.log" >&2; rc=1; }
        grep -h "^device" "$WORK/device-$i.log" | grep -v "requested\|lost\|failed\|cannot" 
        "${env[@]}" "$PY" "$ROOT/services/check_outputs.py" --render-packets "$WORK/device-$i.b64" \
            "$WORK/facts-device-$i.jsonl" || rc=1
    done
    "${env[@]}" "$PY" "$ROOT/services/check_outputs.py" --render-packets "$WORK/raw.b64" "$WORK/facts-raw.jsonl" || rc=1
    echo "devices: $(cat "$WORK"/device-*.log | grep -c "connection lost") connections lost and made again," \
        "$(cat "$WORK"/device-*.log | grep -c "FULL requested") FULL requests answered," \
        "$(cat "$WORK"/device-*.log | grep -c "resend from sequence") resend requests received"
    DEVICE_PID=()
    return $rc
}

gateways_running() {
    local pid
    for pid in "${GATEWAY_PID[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done
    return 1
}

# Waits for the gateways and says whether all of them stored everything.
finish_gateways() {
    local i rc=0
    for i in "${!GATEWAY_PID[@]}"; do
        wait "${GATEWAY_PID[$i]}" || { echo "gateway $i failed:" >&2; rc=1; }
    done
    cat "${GATEWAY_LOGS[@]}"
    GATEWAY_PID=()
    GATEWAY_LOGS=()
    return $rc
}

count_lines() { cat "$@" 2>/dev/null | wc -l; }

# wait_decoded DATA EXPECTED SECONDS: polls the outputs until they hold every reading.
wait_decoded() {
    local deadline=$((SECONDS + $3))
    while [ "$(count_lines "$1"/p*/out.jsonl)" -lt "$2" ]; do
        if [ $SECONDS -ge $deadline ]; then
            echo "workers wrote $(count_lines "$1"/p*/out.jsonl) of $2 readings within $3 s" >&2
            return 1
        fi
        sleep 0.1
    done
}

# Peak and current memory of the running workers, in MiB.
worker_memory() {
    local pid
    for pid in "${WORKER_PID[@]}"; do
        awk '/VmHWM|VmRSS/ {printf "%s %.1f MiB  ", $1, $2 / 1024}' "/proc/$pid/status" 2>/dev/null
        echo
    done
}

# CPU seconds the NATS nodes have used so far.
nodes_cpu() {
    local pid
    for pid in "${NODE_PID[@]}"; do cat "/proc/$pid/stat"; done |
        awk -v hz="$(getconf CLK_TCK)" '{t += $14 + $15} END {printf "%.2f", t / hz}'
}

# Asks every worker to stop (each finishes its current batch) and says whether
# all of them ended cleanly within 30 s.
stop_workers() {
    local i pid rc=0
    for pid in "${WORKER_PID[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for i in "${!WORKER_PID[@]}"; do
        pid=${WORKER_PID[$i]}
        for _ in $(seq 300); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            echo "worker $i did not stop; killing it" >&2
            kill -KILL "$pid"
            wait "$pid" 2>/dev/null
            rc=1
        else
            wait "$pid" || { echo "worker $i ended with an error" >&2; rc=1; }
        fi
    done
    WORKER_PID=()
    return $rc
}

echo "== NATS cluster on 127.0.0.1 ports ${PORTS[*]} (work directory $WORK)"
for i in 0 1 2; do start_node $i; done
for i in 0 1 2; do wait_node_ready $i 1; done
"$GATEWAY" --config "$WORK/kv.toml" --replicas 3 --max-age 3600 --max-bytes 268435456 --setup-only

if [ "$MODE" = bench ]; then
    # drain_rate DATA: readings in DATA's outputs, and the rate between the
    # first and the last one decoded (the workers' own clock, so the start-up
    # and the polling here are not in it).
    drain_rate() {
        "$PY" - "$1" <<'EOF2'
import json, sys
from pathlib import Path
n, first, last = 0, None, None
for out in Path(sys.argv[1]).glob("p*/out.jsonl"):
    for line in open(out, encoding="utf-8"):
        done = json.loads(line).get("done_ns")
        if done:
            n += 1
            first = done if first is None else min(first, done)
            last = done if last is None else max(last, done)
span = (last - first) / 1e9 if n > 1 else float("nan")
print(f"{n} readings in {span:.2f} s: {(n - 1) / span:.0f} readings/s")
EOF2
    }
    # worker_cpu DURABLE READINGS: the CPU the workers of a drain reported on exit, per reading.
    worker_cpu() {
        grep -h "^worker:" "$WORK"/worker-"$1"-*.log | awk -v total="$2" \
            '{c += $NF == "s" ? $(NF - 1) : 0} END {printf "%.1f s, %.1f us per reading", c, c * 1e6 / total}'
    }

    echo "== latency: 2 gateways at $RATE readings/s each (rounds of $SOURCES readings), $W workers"
    for i in $(seq 0 $((W - 1))); do start_worker "$i" "$W" live "$WORK/live"; done
    start_gateway 0 1000 "$RATE" live
    start_gateway 1 $((1000 + SOURCES)) "$RATE" live
    finish_gateways
    wait_decoded "$WORK/live" "$(count_lines "$WORK"/facts-*.jsonl)" 120
    memory=$(for pid in "${WORKER_PID[@]}"; do
        awk '/VmRSS/ {r = $2} /VmHWM/ {h = $2} END {printf "%.1f MiB (peak %.1f MiB), ", r / 1024, h / 1024}' "/proc/$pid/status"
    done)
    stop_workers
    steady=$("$PY" "$ROOT/services/check_outputs.py" --label steady --facts "$WORK"/facts-*.jsonl --data "$WORK/live")
    echo "$steady"
    echo "$steady" | sed -n 's/.*latency ms p50 \([0-9.]*\), p90 [0-9.]*, p99 \([0-9.]*\),.*/latency at 2 x '"$RATE"' readings\/s: p50 \1 ms, p99 \2 ms/p'
    echo "memory per worker after the steady run (RSS): ${memory%, }"

    echo "== drain: the streams filled first ($BULK_ROUNDS rounds per gateway, unpaced), then drained"
    ROUNDS=$BULK_ROUNDS
    start_gateway 0 100000 0 bulk
    start_gateway 1 $((100000 + SOURCES)) 0 bulk
    finish_gateways
    total=$(count_lines "$WORK"/facts-*.jsonl)
    # One partition thread alone: a worker that owns partition 0 only (slot 0 of P).
    in_p0=$(cat "$WORK"/facts-*.jsonl | grep -o '"aid": *[0-9]*' | awk -F: -v p="$P" '($2 + 0) % p == 0' | wc -l)
    start_worker 0 "$P" drainp "$WORK/drainp"
    wait_decoded "$WORK/drainp" "$in_p0" 600
    stop_workers
    echo "drain per partition thread (1 worker, partition 0 only): $(drain_rate "$WORK/drainp"); worker CPU $(worker_cpu drainp "$in_p0")," \
        "the partition thread's own $(grep -ho '[0-9.]* us per line' "$WORK"/worker-drainp-0.log | tail -1)"
    for n in 1 2; do
        c0=$(nodes_cpu)
        for i in $(seq 0 $((n - 1))); do start_worker "$i" "$n" "drain$n" "$WORK/drain$n"; done
        wait_decoded "$WORK/drain$n" "$total" 600
        worker_memory
        c1=$(nodes_cpu)
        stop_workers
        echo "drain with $n worker(s), $P partition threads: $(drain_rate "$WORK/drain$n"); worker CPU $(worker_cpu "drain$n" "$total"), NATS nodes $(echo "$c0 $c1" | awk '{printf "%.1f", $2 - $1}') s"
        "$PY" "$ROOT/services/check_outputs.py" --label "drain$n" --facts "$WORK"/facts-*.jsonl --data "$WORK/drain$n"
    done
    exit 0
fi

if [ "$MODE" = faults ]; then
    # Every scenario runs on a fresh cluster (empty stores), with 3 workers,
    # 2 fleet gateways whose outboxes live in the scenario's directory, and
    # its own fault; the gateways end only when all they made is stored.
    GATEWAY_OPTS="--rate $RATE"
    WORKER_OPTS="--lease-timeout 3"
    TOTALS="$WORK/totals"
    : >"$TOTALS"
    scenario_failures=0

    fresh_cluster() {
        local i
        for i in 0 1 2; do stop_pid "${NODE_PID[$i]}"; rm -rf "$WORK/n$i" "$WORK/n$i.log"; mkdir -p "$WORK/n$i"; done
        for i in 0 1 2; do start_node $i; done
        for i in 0 1 2; do wait_node_ready $i 1 || return 1; done
        "$GATEWAY" --servers "$URLS" --partitions "$P" --replicas 3 --setup-only >/dev/null
    }

    meta_leader() {  # the node index leading JetStream's meta group
        local i
        for i in 0 1 2; do
            curl -s "http://127.0.0.1:${PORTS[$((6 + i))]}/jsz" 2>/dev/null |
                "$PY" -c 'import json,sys; print(json.load(sys.stdin)["meta_cluster"]["leader"][1:])' 2>/dev/null && return 0
        done
        return 1
    }

    restart_node() {  # restart_node I: SIGKILL, then start again
        local ready
        ready=$(grep -c 'Server is ready' "$WORK/n$1.log")
        kill -KILL "${NODE_PID[$1]}" 2>/dev/null
        wait "${NODE_PID[$1]}" 2>/dev/null
        start_node "$1"
        wait_node_ready "$1" $((ready + 1))
    }

    # run_scenario NAME FAULT: FAULT is a shell function run while the
    # gateways send; it prints what it did and returns non-zero when an
    # expected reaction was not seen.
    run_scenario() {
        local name="$1" fault="$2" dir="$WORK/$1" rc=0 line
        mkdir -p "$dir"
        fresh_cluster || return 1
        SCEN_DIR="$dir"
        SCEN_NAME="$name"
        for i in $(seq 0 $((W - 1))); do start_worker "$i" "$W" "$name" "$dir/data"; done
        GATEWAY_OPTS="--rate $RATE --state $dir/gw0"; start_gateway 0 1000 "$RATE" "$name-"
        GATEWAY_OPTS="--rate $RATE --state $dir/gw1"; start_gateway 1 $((1000 + SOURCES)) "$RATE" "$name-"
        "$fault" || { echo "$name: the fault's expected reaction was not seen" >&2; rc=1; }
        local deadline=$((SECONDS + 300))
        while gateways_running && [ $SECONDS -lt $deadline ]; do sleep 0.5; done
        finish_gateways >"$dir/gateways.log" || { cat "$dir/gateways.log" >&2; rc=1; }
        local sent
        sent=$(count_lines "$WORK"/facts-"$name"-*.jsonl)
        wait_decoded "$dir/data" "$sent" 120 || rc=1
        stop_workers || rc=1
        line=$("$PY" "$ROOT/services/check_outputs.py" --label "$name" --facts "$WORK"/facts-"$name"-*.jsonl \
            --data "$dir/data") || rc=1
        echo "$line"
        echo "$line $rc" >>"$TOTALS"
        return $rc
    }

    fault_gateway_kill() {  # SIGKILL each gateway three times at random moments
        local k g
        for k in 1 2 3; do
            for g in 0 1; do
                sleep "0.$((3 + RANDOM % 7))"
                kill -KILL "${GATEWAY_PID[$g]}" 2>/dev/null
                wait "${GATEWAY_PID[$g]}" 2>/dev/null
                GATEWAY_OPTS="--rate $RATE --state $SCEN_DIR/gw$g"
                start_gateway "$g" $((1000 + g * SOURCES)) "$RATE" "gateway-kill-"
            done
        done
        echo "gateway-kill: each gateway killed with SIGKILL 3 times and restarted on its outbox"
    }

    # A packet-feed gateway reading FILE through its outbox in the scenario's directory.
    start_state_feed() {
        GATEWAY_LOGS+=("$WORK/gateway-$SCEN_NAME-feed.log")
        "$GATEWAY" --config "$WORK/kv.toml" --packets "$1" --state "$SCEN_DIR/feed" \
            >>"$WORK/gateway-$SCEN_NAME-feed.log" 2>&1 &
        GATEWAY_PID[2]=$!
    }

    # A packet feed of the Python example sender (10,000 packets of 50
    # sources), its gateway killed with SIGKILL three times while it
    # publishes and restarted on its outbox and the same file each time.
    fault_feed_kill() {
        local env=(env PYTHONPATH="$ROOT/python" KORVANTESSEL_LIBRARY="$(ls "$BUILD"/korvantessel_tamrel.cpython-313-*.so)")
        local feed="$SCEN_DIR/feed.b64" k mid=0
        "${env[@]}" "$PY" "$ROOT/examples/python/sender.py" --mode batch --devices 50 --rounds 200 --out "$feed" \
            >/dev/null 2>&1 &&
            "${env[@]}" "$PY" "$ROOT/services/check_outputs.py" --render-packets "$feed" \
                "$WORK/facts-$SCEN_NAME-feed.jsonl" || { echo "feed-kill: could not write the feed" >&2; return 1; }
        start_state_feed "$feed"
        for k in 1 2 3; do
            sleep "0.$((3 + RANDOM % 7))"
            kill -KILL "${GATEWAY_PID[2]}" 2>/dev/null && mid=$((mid + 1))
            wait "${GATEWAY_PID[2]}" 2>/dev/null
            start_state_feed "$feed"
        done
        [ $mid -gt 0 ] || { echo "feed-kill: the feed gateway had finished before the first kill" >&2; return 1; }
        echo "feed-kill: the packet-feed gateway killed with SIGKILL $mid times while publishing, restarted on its outbox and file"
    }

    fault_quorum() {  # two of three nodes down for longer than a publish wait
        sleep 3
        kill -KILL "${NODE_PID[1]}" "${NODE_PID[2]}"
        wait "${NODE_PID[1]}" "${NODE_PID[2]}" 2>/dev/null
        sleep 12
        start_node 1; start_node 2
        wait_node_ready 1 2 && wait_node_ready 2 2 || return 1
        gateways_running || return 1  # they must have waited, not given up
        echo "quorum-outage: nodes 1 and 2 down for 12 s, gateways kept their packets and waited"
    }

    fault_disk_full() {  # worker 0's storage fills up, then space returns
        local mnt="$SCEN_DIR/data-full" i
        # Worker 0 restarts on a small file system of its own.
        stop_pid "${WORKER_PID[0]}"
        mkdir -p "$mnt"
        mount -t tmpfs -o size=32m tmpfs "$mnt" || { echo "disk-full: cannot mount a tmpfs" >&2; return 1; }
        MOUNTS+=("$mnt")
        mkdir -p "$SCEN_DIR/data"
        cp -a "$SCEN_DIR/data/." "$mnt/" 2>/dev/null
        for p in $(seq 0 "$W" $((P - 1))); do rm -rf "$SCEN_DIR/data/p$p"; ln -s "$mnt/p$p" "$SCEN_DIR/data/p$p"; mkdir -p "$mnt/p$p"; done
        start_worker 0 "$W" disk-full "$SCEN_DIR/data"
        sleep 3
        dd if=/dev/zero of="$mnt/filler" bs=64k 2>/dev/null
        sleep 4
        grep -q "STOPPED, cannot write" "$WORK/worker-disk-full-0.log" || { echo "disk-full: worker 0 did not report" >&2; rm -f "$mnt/filler"; return 1; }
        rm -f "$mnt/filler"
        echo "disk-full: worker 0's file system filled for 4 s, the partition stopped and resumed"
    }

    fault_paused_owner() {  # SIGSTOP an owner beyond the lease timeout
        local stopped="${WORKER_PID[0]}"
        sleep 3
        kill -STOP "$stopped"
        start_worker 0 "$W" paused-owner "$SCEN_DIR/data"  # its replacement
        sleep 8
        grep -q "paused or hung" "$WORK/worker-paused-owner-0.log" || { kill -KILL "$stopped"; return 1; }
        kill -0 "${WORKER_PID[0]}" || return 1  # the replacement waits, it does not exit
        kill -KILL "$stopped"  # what the operator does on the report
        wait "$stopped" 2>/dev/null
        echo "paused-owner: owner stopped for 8 s, reported, its replacement waited and took over"
    }

    fault_meta_leader() {
        sleep 3
        local leader
        leader=$(meta_leader) || return 1
        restart_node "$leader" || return 1
        echo "meta-leader: node $leader (meta leader) killed with SIGKILL and restarted"
    }

    fault_cluster_restart() {
        local i
        sleep 3
        for i in 0 1 2; do kill -KILL "${NODE_PID[$i]}"; wait "${NODE_PID[$i]}" 2>/dev/null; done
        sleep 2
        for i in 0 1 2; do start_node $i; done
        for i in 0 1 2; do wait_node_ready $i 2 || return 1; done
        echo "cluster-restart: all three nodes killed with SIGKILL and started again"
    }

    MOUNTS=()
    unmount_all() { local m; for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null; done; }
    trap 'unmount_all; cleanup' EXIT
    # The full disk is a small tmpfs; where the machine does not let this
    # script mount one (not root, or no CAP_SYS_ADMIN in a container), that
    # scenario is left out and the run says so.
    can_mount=1
    probe=$(mktemp -d)
    if mount -t tmpfs -o size=1m tmpfs "$probe" 2>/dev/null; then umount "$probe"; else can_mount=0; fi
    rmdir "$probe"
    t0=$SECONDS
    for s in gateway-kill:fault_gateway_kill feed-kill:fault_feed_kill quorum-outage:fault_quorum disk-full:fault_disk_full \
             paused-owner:fault_paused_owner meta-leader:fault_meta_leader cluster-restart:fault_cluster_restart; do
        [ -z "$ONLY" ] || [[ "$ONLY" == *" ${s%%:*} "* ]] || continue
        if [ "${s%%:*}" = disk-full ] && [ "$can_mount" = 0 ]; then
            echo "disk-full: SKIPPED, this machine does not let the script mount a tmpfs (needs root with CAP_SYS_ADMIN)"
            continue
        fi
        echo "== scenario ${s%%:*}"
        run_scenario "${s%%:*}" "${s#*:}" || scenario_failures=$((scenario_failures + 1))
    done
    awk -v extra="$scenario_failures" -v secs=$((SECONDS - t0)) '
        { for (i = 1; i <= NF; i++) { v = $(i + 1); sub(/[,;]$/, "", v)
              if ($i == "sent") s += v; if ($i == "decoded") d += v; if ($i == "lost") l += v
              if ($i == "duplicated") u += v; if ($i == "wrong") w += v; if ($i == "failed") f += v } }
        END { printf "faults: sent %d, decoded %d, lost %d, duplicated %d, silently wrong %d, failed %d (%d s)\n",
                     s, d, l, u, w, f + extra, secs
              exit (l + u + w + f + extra) > 0 }' "$TOTALS"
    exit $?
fi

echo "== $MODE run: $P partitions, 2 gateways x $SOURCES sources x $ROUNDS rounds, $W workers, >= $KILLS kills"
for i in $(seq 0 $((W - 1))); do start_worker "$i" "$W" ingest "$WORK/data"; done
start_gateway 0 1000 "$RATE" g
start_gateway 1 $((1000 + SOURCES)) "$RATE" g
if [ "$MODE" = mqtt ]; then
    echo "MQTT: $DEVICES devices x $DEVICE_READINGS readings, and mosquitto_pub"
    start_devices
    publish_raw || { echo "mosquitto_pub could not publish" >&2; exit 1; }
    # A FULL request as a worker sends it (version 1, one source id): device
    # 5000 must make its next packet a FULL one.
    printf '\001\000\000\000\001\000\000\023\210' >"$WORK/resync-5000.bin"
    mosquitto_pub -p "${PORTS[9]}" -q 1 -t kv/resync/device/5000 -f "$WORK/resync-5000.bin" ||
        { echo "could not send a FULL request" >&2; exit 1; }
    FEED_RELEASED=1
else
    start_feed || exit 1
fi

# Kill a random worker every 0.2 to 1 s and start its replacement right
# away; kill NATS node 2 once, after a third of the kills, and restart it.
kills=0
failures=0
node_restarted=0
deadline=$((SECONDS + 600))
while { gateways_running || devices_running || [ $kills -lt "$KILLS" ]; } && [ $SECONDS -lt $deadline ]; do
    sleep "0.$((2 + RANDOM % 8))"
    slot=$((RANDOM % W))
    pid=${WORKER_PID[$slot]}
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid"
        echo "worker $slot ended on its own (exit $?):" >&2
        tail -5 "$WORK/worker-ingest-$slot.log" >&2
        failures=$((failures + 1))
    else
        kill -KILL "$pid"
        wait "$pid" 2>/dev/null
        kills=$((kills + 1))
    fi
    start_worker "$slot" "$W" ingest "$WORK/data"
    release_feed
    if [ $node_restarted = 0 ] && [ $kills -ge $((KILLS / 3)) ]; then
        echo "killing NATS node 2 (SIGKILL) and starting it again"
        kill -KILL "${NODE_PID[2]}"
        wait "${NODE_PID[2]}" 2>/dev/null
        start_node 2
        wait_node_ready 2 2 || failures=$((failures + 1))
        node_restarted=1
    fi
done
for _ in $(seq 600); do release_feed && break; sleep 0.2; done
release_feed || { echo "the feed gateway did not store its feed" >&2; failures=$((failures + 1)); touch "$WORK/feed.release"; }
finish_gateways || failures=$((failures + 1))
[ "$MODE" = mqtt ] && { finish_devices || failures=$((failures + 1)); }
echo "workers killed and replaced $kills times"
sent=$(count_lines "$WORK"/facts-*.jsonl)
wait_decoded "$WORK/data" "$sent" 120 || failures=$((failures + 1))
case "$MODE" in short|mqtt) check_ops "$sent" || failures=$((failures + 1)) ;; esac
echo "worker memory:"
worker_memory
stop_workers || failures=$((failures + 1))
grep -h "^worker:" "$WORK"/worker-*.log | awk '{a += $9; s += $11; f += $15} END {print "last workers: applied " a ", skipped " s " already applied, filled " f " from the stream"}'
check=0
"$PY" "$ROOT/services/check_outputs.py" --label "$MODE" --facts "$WORK"/facts-*.jsonl --data "$WORK/data" || check=1
[ $kills -ge "$KILLS" ] || { echo "only $kills kills" >&2; failures=$((failures + 1)); }
[ $failures = 0 ] && [ $check = 0 ]
