#!/usr/bin/env bash
# Wall time of the hub's scan (TCP sweep, then identification of every miner found) beside
# `nmap -sT -p4028 --open` over the same range, against the farm simulator on loopback addresses.
#
#   bench/sweep_vs_nmap.sh [build-dir]
#
# Scenarios: a /24 holding 50 simulated miners and a /22 holding 400, answering at once; then the
# /22 again with every answer delayed by 20 ms, closer to miners on a real LAN (on loopback the
# identification is bound by CPU, not by waiting). Everything stays inside 127.0.0.0/8; nmap runs
# with -n so that it asks no name server about the addresses.
set -euo pipefail

build=${1:-build}
farmsim=$build/tools/farmsim/farmsim
bench=$build/bench/bench_scan
for bin in "$farmsim" "$bench"; do
  if [[ ! -x $bin ]]; then
    echo "missing $bin; build it first: ninja -C $build -j2 farmsim bench_scan" >&2
    exit 1
  fi
done

if ! command -v nmap >/dev/null; then
  echo "installing nmap (for this measurement only)" >&2
  apt-get install -y nmap >/dev/null
fi

# A block of 127/8 chosen per run, so that other loopback users on the machine are not met.
second=$((100 + RANDOM % 100))
work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

loopback_only() {
  [[ $1 == 127.* ]] || { echo "refusing to target $1: not in 127.0.0.0/8" >&2; exit 1; }
}

# run <label> <cidr> <first miner address> <count> <identify parallelism list> [delay ms]
run() {
  local label=$1 cidr=$2 first=$3 count=$4 identify=$5 delay=${6:-0}
  loopback_only "$cidr"
  loopback_only "$first"
  cat >"$work/farm.json" <<EOF
{"defaults": {"model": "s19",
   "faults": {"api": {"delay_ms": $delay}, "web": {"delay_ms": $delay}}},
 "generate": [{"count": $count, "first_ip": "$first", "id_prefix": "m"}]}
EOF
  "$farmsim" --config "$work/farm.json" --control 127.0.0.1:0 >"$work/farmsim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 300); do
    grep -q "farmsim ready" "$work/farmsim.out" && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/farmsim.out" >&2; exit 1; }
    sleep 0.1
  done

  local hub
  hub=$("$bench" "$cidr" --identify "$identify")

  local t0 t1 open
  t0=$(date +%s.%N)
  open=$(nmap -sT -p4028 --open -n "$cidr" 2>/dev/null | grep -c "^4028/tcp open" || true)
  t1=$(date +%s.%N)

  echo "$label delay_ms=$delay miners=$count $hub nmap_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b - a}') nmap_open=$open"

  kill "$sim_pid"
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
}

echo "nmap $(nmap --version | head -1 | awk '{print $3}'); $(nproc) cores"
run "/24" "127.$second.1.0/24" "127.$second.1.1" 50 "1,32"
run "/22" "127.$second.4.0/22" "127.$second.4.1" 400 "1,16,32,64"
run "/22" "127.$second.8.0/22" "127.$second.8.1" 400 "1,32" 20
