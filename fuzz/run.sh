#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz tree for a number of seconds each, over their corpus, under nice.
#   fuzz/run.sh <fuzz tree> <seconds> [target...]     (every built target when none is named)
# FUZZ_JOBS (default 1) targets run at once. New inputs go to <tree>/fuzz/work/<target>/ (the
# committed seeds are only read), a crash input to <tree>/fuzz/artifacts/<target>/, libFuzzer's
# output to <tree>/fuzz/<target>.log. Prints executions per target; fails when any target found
# a crash, a hang or a sanitizer report.
set -uo pipefail

if (($# < 2)); then
  echo "usage: $0 <fuzz tree> <seconds> [target...]" >&2
  exit 2
fi
tree=$1
seconds=$2
shift 2
seeds=$(dirname "$0")/corpus
jobs=${FUZZ_JOBS:-1}

targets=("$@")
if ((${#targets[@]} == 0)); then
  for exe in "$tree"/fuzz/fuzz_*; do
    [[ -x $exe ]] && targets+=("${exe##*/fuzz_}")
  done
fi
if ((${#targets[@]} == 0)); then
  echo "run: no fuzz targets in $tree/fuzz (make fuzz-build first)" >&2
  exit 2
fi

run_one() {
  local t=$1 work=$tree/fuzz/work/$1 art=$tree/fuzz/artifacts/$1/
  mkdir -p "$work" "$art"
  local start=$SECONDS
  nice -n 10 "$tree/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$art" "$work" "$seeds/$t" >"$tree/fuzz/$t.log" 2>&1
  local rc=$?
  echo "$rc $((SECONDS - start))" >"$tree/fuzz/$t.result"
}

for t in "${targets[@]}"; do
  if [[ ! -x $tree/fuzz/fuzz_$t || ! -d $seeds/$t ]]; then
    echo "run: unknown target $t" >&2
    exit 2
  fi
  rm -f "$tree/fuzz/$t.result"
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  echo "run: fuzzing $t for ${seconds}s"
  run_one "$t" &
done
wait

failed=0
printf '%-16s %8s %12s %9s %8s  %s\n' target seconds executions execs/s corpus result
for t in "${targets[@]}"; do
  read -r rc took <"$tree/fuzz/$t.result"
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$tree/fuzz/$t.log" | tail -1)
  execs=${execs:-0}
  corpus=$(grep -o 'corp: [0-9]*' "$tree/fuzz/$t.log" | tail -1 | cut -d' ' -f2)
  result=clean
  if ((rc != 0)); then
    result="FOUND (exit $rc): see $tree/fuzz/$t.log and $tree/fuzz/artifacts/$t/"
    failed=1
  fi
  printf '%-16s %8s %12s %9s %8s  %s\n' "$t" "$took" "$execs" "$((execs / (took > 0 ? took : 1)))" \
    "${corpus:-?}" "$result"
done
exit $failed
