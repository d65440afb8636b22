#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs every fuzz target of a build for SECONDS each, JOBS at a time, from the
# seed corpus in fuzz/corpus/TARGET (read only) and a working corpus in the build
# directory. Prints the executions of each target; exits non-zero if one crashed,
# leaving the input that did it in BUILD/artifacts.
#   fuzz/run.sh BUILD SECONDS JOBS
set -u
build=$1 seconds=$2 jobs=$3
src=$(cd "$(dirname "$0")" && pwd)
targets=$(tr ';' '\n' <"$build/targets.txt")
mkdir -p "$build/logs" "$build/artifacts"

run_one() {
  local t=$1
  mkdir -p "$build/corpus/$t"
  "$build/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "$src/corpus/$t" \
    >"$build/logs/$t.log" 2>&1
  local rc=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "$t: ${execs:-?} executions, no crash"
  else
    echo "$t: CRASH after ${execs:-?} executions (exit $rc); see $build/logs/$t.log"
    grep -E 'ERROR|zkfuzz:|runtime error|Test unit written' "$build/logs/$t.log" | head -5
  fi
  return $rc
}
export -f run_one
export build seconds src

printf '%s\n' "$targets" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
