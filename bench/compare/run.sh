#!/usr/bin/env bash
# Side by side, in one run on this machine: mvfhir, HAPI FHIR (DSTU3) and the
# raw-parser ceiling (RapidJSON DOM, pugixml) on the same inputs. Prints a
# Markdown table and writes it into docs/performance.md.
#   bench/compare/run.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$root/bench/compare"

"$root/scripts/setup.sh"
if ! command -v /usr/bin/time >/dev/null || ! /usr/bin/time -v true >/dev/null 2>&1; then
  apt-get install -y -qq time >/dev/null
fi
build_dir="$("$root/scripts/build.sh" | tail -n 1)"
(cd "$here/hapi" && mvn -q -B package -DskipTests)

library="$root/definitions/MVFRSTU3.MVL"
inputs="$build_dir/compare-inputs"
results="$build_dir/compare-results"
mkdir -p "$results"
"$build_dir/bench/mvfhir_compare" --generate "$inputs" "$library" "$root/tests/fixtures/stu3-examples/json"

hapi=(java -cp "$here/hapi/target/classes:$here/hapi/target/lib/*" org.mvfhir.bench.HapiBench)
echo "compare: timing mvfhir and the ceiling" >&2
"$build_dir/bench/mvfhir_compare" "$inputs" "$library" > "$results/ours.txt"
echo "compare: timing HAPI FHIR" >&2
"${hapi[@]}" "$inputs" > "$results/hapi.txt"
echo "compare: peak memory while holding the parsed 1,000-Patient Bundle" >&2
/usr/bin/time -v "$build_dir/bench/mvfhir_compare" --hold "$inputs" "$library" 2> "$results/ours.mem" > /dev/null
/usr/bin/time -v "${hapi[@]}" --hold "$inputs" 2> "$results/hapi.mem" > /dev/null

python3 "$here/table.py" "$results" "$inputs" "$root/docs/performance.md" \
  "bench/compare/run.sh" "$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)"
