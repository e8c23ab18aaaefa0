#!/usr/bin/env bash
# Side by side, in one run on this machine: mvfhir, HAPI FHIR (DSTU3, and the
# definitions start-up for R4 too) and the raw-parser ceiling (RapidJSON DOM,
# pugixml) on the same inputs, in interleaved rounds (MV_COMPARE_ROUNDS,
# default 3), with CPU time next to wall time, peak memory per input and
# callgrind's instruction count per read.
# Prints a Markdown table and writes it into docs/performance.md.
#   bench/compare/run.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$root/bench/compare"

"$root/scripts/setup.sh"
if ! command -v /usr/bin/time >/dev/null || ! /usr/bin/time -v true >/dev/null 2>&1; then
  apt-get install -y -qq time >/dev/null
fi
command -v valgrind >/dev/null || apt-get install -y -qq valgrind >/dev/null
build_dir="$("$root/scripts/build.sh" | tail -n 1)"
(cd "$here/hapi" && mvn -q -B package -DskipTests)

library="$root/definitions/MVFRSTU3.MVL"
library_r4="$root/definitions/MVFRR4.MVL"
inputs="$build_dir/compare-inputs"
results="$build_dir/compare-results"
mkdir -p "$results"
"$build_dir/bench/mvfhir_compare" --generate "$inputs" "$library" "$root/tests/fixtures/stu3-examples/json"

hapi=(java -cp "$here/hapi/target/classes:$here/hapi/target/lib/*" org.mvfhir.bench.HapiBench)
# Interleaved rounds, so that a change of the machine's load falls on both.
rounds="${MV_COMPARE_ROUNDS:-3}"
rm -f "$results"/ours.*.txt "$results"/hapi.*.txt "$results"/*.mem "$results"/*.held "$results"/*.count
for round in $(seq 1 "$rounds"); do
  echo "compare: round $round of $rounds: mvfhir and the ceiling" >&2
  "$build_dir/bench/mvfhir_compare" "$inputs" "$library" "$library_r4" > "$results/ours.$round.txt"
  echo "compare: round $round of $rounds: HAPI FHIR" >&2
  "${hapi[@]}" "$inputs" > "$results/hapi.$round.txt"
  # The R4 start-up in a JVM of its own, cold like the DSTU3 one above.
  "${hapi[@]}" --startup r4 >> "$results/hapi.$round.txt"
done
echo "compare: peak memory and instruction counts per input" >&2
while read -r name entries; do
  for format in json xml; do
    /usr/bin/time -v "$build_dir/bench/mvfhir_compare" --hold "$inputs" "$library" "$name" "$format" \
      2> "$results/ours.$name.$format.mem" > "$results/ours.$name.$format.held"
    /usr/bin/time -v "${hapi[@]}" --hold "$inputs" "$name" "$format" 2> "$results/hapi.$name.$format.mem" > /dev/null
    valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect='*CountedRead*' \
      "$build_dir/bench/mvfhir_compare" --read-once "$inputs" "$library" "$name" "$format" 2>&1 |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p' > "$results/ours.$name.$format.count"
  done
done < "$inputs/entries.txt"

python3 "$here/table.py" "$results" "$inputs" "$root/docs/performance.md" \
  "bench/compare/run.sh" "$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)"
