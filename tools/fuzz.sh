#!/usr/bin/env bash
# Runs the libFuzzer targets (the `fuzz` preset, clang 14) for a given time
# each: all of them, or the ones named.
#
#   tools/fuzz.sh [--seconds N] [--jobs N] [--list] [--replay] [TARGET...]
#
# --replay runs each target once over every input of its committed corpus,
# under the fuzz build's sanitizers and without fuzzing (what CI does).
#
# Each target starts from its committed seeds (fuzz/corpus/<target>) and,
# for the URL and JSON targets, from the public suites read in place under
# ../shared/testdata (skipped when absent); it uses its dictionary
# (fuzz/dict). What it learns is kept in build/fuzz/corpus-work/<target>
# for the next run, never committed. Every crash, leak, timeout or
# out-of-memory input is copied into fuzz/corpus/<target>/ as
# regression-<kind>-<hash>, where ctest replays it from then on; the script
# then exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=60
jobs=1
list=0
replay=0
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --list) list=1; shift ;;
    --replay) replay=1; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

# Every target declared in fuzz/CMakeLists.txt.
mapfile -t all_targets < <(grep -oE '^ *quenlow_fuzz_target\(([a-z_]+)' fuzz/CMakeLists.txt |
                           sed -E 's/.*\(//')
if ((list)); then printf '%s\n' "${all_targets[@]}"; exit 0; fi
if ((${#targets[@]} == 0)); then targets=("${all_targets[@]}"); fi
for target in "${targets[@]}"; do
  if [[ ! " ${all_targets[*]} " == *" $target "* ]]; then
    echo "fuzz.sh: no fuzz target named $target" >&2
    exit 2
  fi
done

dictionary_of() {
  case "$1" in
    trust_json_fuzz|transport_reply_fuzz|transport_renewal_reply_fuzz|transport_sync_reply_fuzz|\
    executor_job_fuzz|security_defender_record_fuzz) echo fuzz/dict/json.dict ;;
    transport_url_fuzz) echo fuzz/dict/url.dict ;;
    transport_pem_fuzz|main_input_files_fuzz) echo fuzz/dict/pem.dict ;;
    state_decode_fuzz|state_store_fuzz) echo fuzz/dict/state.dict ;;
    main_command_line_fuzz) echo fuzz/dict/command_line.dict ;;
    osquery_rows_fuzz) echo fuzz/dict/osquery_rows.dict ;;
    platform_proc_text_fuzz) echo fuzz/dict/proc_text.dict ;;
  esac
}

# libFuzzer options of single targets.
options_of() {
  case "$1" in
    # Outputs past the 8192-byte limit, after the byte that picks the query.
    osquery_rows_fuzz) echo -max_len=9000 ;;
  esac
}

testdata=$root/../shared/testdata
build=$root/build/fuzz

# Seeds taken from the public suites at fuzz time, written to the build
# folder (they are never copied into the source tree).
public_seeds() {
  local target=$1 out=$build/public-seeds/$1
  case "$target" in
    trust_json_fuzz|transport_reply_fuzz|transport_renewal_reply_fuzz|transport_sync_reply_fuzz|\
    executor_job_fuzz|security_defender_record_fuzz|state_decode_fuzz)
      [[ -d $testdata/jsontestsuite/test_parsing ]] || return 0
      rm -rf "$out" && mkdir -p "$out"
      cp "$testdata"/jsontestsuite/test_parsing/*.json "$out"/
      if [[ -d $testdata/rfc8785/input ]]; then
        for f in "$testdata"/rfc8785/input/*; do cp "$f" "$out/rfc8785-$(basename "$f")"; done
      fi
      echo "$out" ;;
    transport_url_fuzz)
      [[ -f $testdata/wpt-url/urltestdata.json ]] || return 0
      rm -rf "$out" && mkdir -p "$out"
      /usr/bin/python3 - "$testdata/wpt-url" "$out" <<'PY'
import hashlib, json, os, sys
source, out = sys.argv[1], sys.argv[2]
inputs = set()
for case in json.load(open(os.path.join(source, "urltestdata.json"), encoding="utf-8")):
    if isinstance(case, dict):
        inputs.add(case.get("input", ""))
        if isinstance(case.get("base"), str):
            inputs.add(case["base"])
for name in ("toascii.json",):
    path = os.path.join(source, name)
    if os.path.exists(path):
        for case in json.load(open(path, encoding="utf-8")):
            if isinstance(case, dict) and isinstance(case.get("input"), str):
                inputs.add("https://" + case["input"] + "/")
for text in inputs:
    data = text.encode("utf-8", "surrogatepass")
    with open(os.path.join(out, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)
PY
      echo "$out" ;;
  esac
}

if [[ ! -f $build/CMakeCache.txt ]]; then cmake --preset fuzz >/dev/null; fi
cmake --build "$build" --target "${targets[@]}"

if ((replay)); then
  status=0
  mkdir -p "$build/replay-artifacts"
  for target in "${targets[@]}"; do
    mapfile -d '' -t inputs < <(find "$root/fuzz/corpus/$target" -type f -print0)
    log=$build/$target.replay.log
    if "$build/fuzz/$target" -timeout=10 -rss_limit_mb=2048 \
         -artifact_prefix="$build/replay-artifacts/$target-" "${inputs[@]}" >"$log" 2>&1; then
      echo "== $target: ${#inputs[@]} inputs replayed"
    else
      echo "== $target: failed (see $log)"
      tail -n 40 "$log"
      status=1
    fi
  done
  exit "$status"
fi

status=0
for target in "${targets[@]}"; do
  binary=$build/fuzz/$target
  seeds=$root/fuzz/corpus/$target
  work=$build/corpus-work/$target
  artifacts=$build/artifacts/$target
  mkdir -p "$work" "$artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  dict=$(dictionary_of "$target")
  if [[ -n $dict ]]; then args+=(-dict="$root/$dict"); fi
  read -r -a options <<<"$(options_of "$target")"
  args+=("${options[@]}")
  if ((jobs > 1)); then args+=(-fork="$jobs" -ignore_crashes=1); fi
  corpora=("$work" "$seeds")
  public=$(public_seeds "$target")
  if [[ -n $public ]]; then corpora+=("$public"); fi

  echo "== $target: ${seconds}s"
  set +e
  "$binary" "${args[@]}" "${corpora[@]}" > "$build/$target.log" 2>&1
  code=$?
  set -e
  grep -E '^stat::' "$build/$target.log" || true

  # Keep every failing input as a regression case of the committed corpus
  # (a merely slow input is reported, not kept).
  kept=0
  while IFS= read -r -d '' found; do
    name=$(basename "$found")
    if [[ $name == slow-unit-* ]]; then
      echo "   slow input: $found"
      continue
    fi
    kind=${name%%-*}
    hash=$(sha1sum "$found" | cut -c1-16)
    cp "$found" "$seeds/regression-$kind-$hash"
    rm -f "$found"
    echo "   kept $kind input as fuzz/corpus/$target/regression-$kind-$hash"
    kept=1
  done < <(find "$artifacts" -type f -print0)
  if ((kept || code != 0)); then
    echo "   $target failed (status $code, see $build/$target.log)"
    status=1
  fi
done
exit "$status"
