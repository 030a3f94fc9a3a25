#!/usr/bin/env bash
# Runs every case of state_commit_bench and job_batch_bench in a process of
# its own, so that no case runs with the allocator state an earlier one left
# behind (glibc raises its mmap threshold whenever a large block is freed,
# which spares a later case the fresh pages a case run alone pays for).
# Prints, from the median of the repetitions, the ratio of each case "X" to
# its reference "X_Reference" (wall clock, the goal's measure, and CPU time)
# and the job batch's own batch-to-floor ratio.
#
#   bench/run_commit_bench.sh [build-dir] [repetitions] [case-regex]
#
# case-regex (extended grep) picks cases by name, e.g. 'state_bytes:1048576'.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-$PWD/build/release}
repetitions=${2:-5}
pick=${3:-.}
python=/usr/bin/python3

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

n=0
for bench in state_commit_bench job_batch_bench; do
  binary=$build/bench/$bench
  [[ -x $binary ]] || { echo "missing $binary (build the target $bench)" >&2; exit 1; }
  while IFS= read -r name; do
    [[ -n $name ]] || continue
    grep -Eq -- "$pick" <<<"$name" || continue
    n=$((n + 1))
    # The name as a regular expression that matches it alone (one sed class
    # escapes every special character at once).
    # shellcheck disable=SC2001
    pattern="^$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$name")\$"
    echo "== $name" >&2
    "$binary" --benchmark_filter="$pattern" --benchmark_repetitions="$repetitions" \
      --benchmark_report_aggregates_only=true --benchmark_format=console \
      --benchmark_out="$out/$n.json" --benchmark_out_format=json >&2
  done < <("$binary" --benchmark_list_tests=true)
done

"$python" - "$out" <<'EOF'
import json, pathlib, sys

medians = {}
for path in sorted(pathlib.Path(sys.argv[1]).glob("*.json")):
    for run in json.loads(path.read_text())["benchmarks"]:
        # One repetition has no aggregates: the run itself stands for it.
        if run.get("aggregate_name") == "median" or run["run_type"] == "iteration":
            medians.setdefault(run["run_name"], run)
            if run.get("aggregate_name") == "median":
                medians[run["run_name"]] = run

if any(name.find("_Reference") >= 0 for name in medians):
    print("\nRatio to reference (median of repetitions; each case in its own process):")
    print(f"  {'case':<44} {'wall':>7} {'CPU':>7}")
for name, ref in sorted(medians.items()):
    at = name.find("_Reference")
    if at < 0:
        continue
    subject = medians.get(name[:at] + name[at + len("_Reference"):])
    if subject is None or ref["real_time"] <= 0 or ref["cpu_time"] <= 0:
        continue
    wall = subject["real_time"] / ref["real_time"]
    cpu = subject["cpu_time"] / ref["cpu_time"]
    print(f"  {subject['run_name']:<44} {wall:6.2f}x {cpu:6.2f}x")

batches = [run for name, run in sorted(medians.items()) if "ratio" in run]
if batches:
    print("\nJob batch against its fsync floor (median of repetitions; wall clock):")
    for run in batches:
        print(f"  {run['run_name']:<58} {run['ratio']:6.2f}x"
              f"  (batch {run['batch_ms']:.0f} ms, floor {run['floor_ms']:.0f} ms)")
EOF
