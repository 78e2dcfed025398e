#!/usr/bin/env bash
# A short run of every libFuzzer target on the corpus kept in fuzz/corpus, so
# that a regression is caught without a long run. New inputs go to a scratch
# directory, not into the repository. FUZZ_SECONDS sets the time of each run
# (20 by default); the runs go in parallel, with a fixed seed, so that every
# run tries the same inputs. Every target runs under AddressSanitizer and
# UndefinedBehaviorSanitizer (preset fuzz); sim_fuzz runs a second time as
# preset fuzz-sim builds it, with coverage alone, at its full speed.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
cmake --preset fuzz >/dev/null && cmake --build --preset fuzz || exit 1
cmake --preset fuzz-sim >/dev/null && cmake --build --preset fuzz-sim || exit 1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pids=()
# name, build directory, corpus
targets=(packet_rules command_log do_command capture_reader serve_frames remote_replies sim sim@fuzz-sim)
for target in "${targets[@]}"; do
  name=${target%@*}
  build=fuzz
  [[ $target == *@* ]] && build=${target#*@}
  mkdir -p "$scratch/$target"
  (cd "$scratch" && build_dir="$OLDPWD/build/$build/bin" &&
   "$build_dir/${name}_fuzz" -seed=1 -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
     "$scratch/$target" "$OLDPWD/fuzz/corpus/$name" >"$scratch/$target.log" 2>&1) &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$scratch/$target.log" | grep -o '[0-9]*$')
    echo "fuzz: $target: ${runs:-?} runs in ${seconds} s, no finding"
  else
    echo "fuzz: $target: FINDING"
    grep -E 'ERROR|fuzz:|SUMMARY|Test unit written' "$scratch/$target.log" | head -20
    failed=1
  fi
done
exit $failed
