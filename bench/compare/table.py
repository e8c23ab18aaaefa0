"""Builds the comparison tables from the programs' outputs (several
interleaved rounds) and puts them into docs/performance.md between the
compare markers."""
import datetime
import glob
import os
import re
import statistics
import sys

results, inputs, performance, command, cpu = sys.argv[1:6]


def figures(pattern):
    """The median over the rounds of every workload's figure."""
    rounds = {}
    for path in sorted(glob.glob(os.path.join(results, pattern))):
        with open(path) as lines:
            for line in lines:
                workload, value, _unit = line.split()
                rounds.setdefault(workload, []).append(float(value))
    return {workload: statistics.median(values) for workload, values in rounds.items()}, len(
        glob.glob(os.path.join(results, pattern)))


def peak_mb(path):
    text = open(path).read()
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) / 1024


def held(path):
    match = re.search(r"held ([0-9.]+) MB for ([0-9.]+) MB of input \(([0-9.]+) x\)", open(path).read())
    return float(match.group(1)), float(match.group(3))


ours, round_count = figures("ours.*.txt")
hapi, _ = figures("hapi.*.txt")
entries = [line.split() for line in open(os.path.join(inputs, "entries.txt")) if line.strip()]
labels = {"patients": "1,000 Patients", "examples": "528 examples", "records": "200 patient records",
          "realistic": "realistic patient records"}

rows = ["| workload | ours | ours (CPU) | HAPI FHIR | HAPI (CPU) | ceiling | ours/HAPI | ours/HAPI (CPU) | ceiling/ours |",
        "|---|---|---|---|---|---|---|---|---|"]
for label, key in (("definitions start-up", "startup"), ("definitions start-up, R4", "startup_r4")):
    if key not in ours or key not in hapi:
        continue
    rows.append("| %s | %.2f ms | %.2f ms | %.0f ms | %.0f ms | | %.0f× faster | %.0f× faster | |" % (
        label, ours[key], ours[key + "_cpu"], hapi[key], hapi[key + "_cpu"], hapi[key] / ours[key],
        hapi[key + "_cpu"] / ours[key + "_cpu"]))
for name, count in entries:
    label = labels.get(name, name) + " (%s entries)" % count
    for fmt in ("json", "xml"):
        for action in ("read", "write"):
            key = "%s_%s_%s" % (fmt, action, name)
            ceiling = ours.get("ceiling_" + key)
            rows.append("| %s %s, %s | %.1f MB/s | %.1f MB/s | %.1f MB/s | %.1f MB/s | %s | %.2f | %.2f | %s |" % (
                fmt.upper(), action, label, ours[key], ours[key + "_cpu"], hapi[key], hapi[key + "_cpu"],
                "%.0f MB/s" % ceiling if ceiling else "", ours[key] / hapi[key], ours[key + "_cpu"] / hapi[key + "_cpu"],
                "%.1f" % (ceiling / ours[key]) if ceiling else ""))

memory = ["| input | size | ours: instructions per read (per entry) | ours: heap held (× input) | ours: peak RSS | HAPI: peak RSS | ours/HAPI peak |",
          "|---|---|---|---|---|---|---|"]
for name, count in entries:
    for fmt in ("json", "xml"):
        base = os.path.join(results, "%%s.%s.%s" % (name, fmt))
        size = os.path.getsize(os.path.join(inputs, "%s.%s" % (name, fmt))) / 1e6
        instructions = int(open(base % "ours" + ".count").read().strip() or 0)
        held_mb, held_ratio = held(base % "ours" + ".held")
        ours_peak, hapi_peak = peak_mb(base % "ours" + ".mem"), peak_mb(base % "hapi" + ".mem")
        memory.append("| %s %s | %.2f MB | %.0f M (%.0f k) | %.1f MB (%.1f×) | %.0f MB | %.0f MB | %.2f |" % (
            labels.get(name, name), fmt.upper(), size, instructions / 1e6, instructions / int(count) / 1e3, held_mb,
            held_ratio, ours_peak, hapi_peak, ours_peak / hapi_peak))

section = "\n".join([
    "<!-- compare:begin -->",
    "## Side by side: mvfhir, HAPI FHIR 8.6.1 (DSTU3), raw parsers",
    "",
    "Run on %s, CPU %s, %d cores; command `%s`. Each figure is the median over %d interleaved rounds" % (
        datetime.date.today().isoformat(), cpu, os.cpu_count(), command, round_count),
    "(ours, then HAPI, in turn) of each round's median of three samples of at least half a second of work",
    "after warm-up (HAPI's JIT warmed by 20 runs first). CPU figures divide by the process's CPU time (for HAPI",
    "its JIT and garbage-collector threads included). Texts are in memory before timing; both programs check",
    "the entry counts and a write-then-read round trip. Start-up: ours loads the release's definitions",
    "library into a new registry (and destroys it); HAPI's is its JVM's first FhirContext of the release and",
    "its first JSON parser (R4 in a JVM of its own). The ceiling is RapidJSON's DOM parse (JSON) and",
    "pugixml's parse (XML) of the same text, syntax only. ours/HAPI is throughput over throughput (above 1:",
    "ours is faster); ceiling/ours how many times faster the raw parser is.",
    "",
] + rows + [
    "",
    "Per input: callgrind's instruction count for one read (a stable figure, independent of the machine's",
    "load), the heap the read object holds, and the peak resident memory of a process that reads the input",
    "and holds the result (both programs' runtime included).",
    "",
] + memory + ["<!-- compare:end -->"])
print(section)

text = open(performance).read()
if "<!-- compare:begin -->" in text:
    text = re.sub(r"<!-- compare:begin -->.*<!-- compare:end -->", lambda _: section, text, flags=re.S)
else:
    text = text.rstrip("\n") + "\n\n" + section + "\n"
open(performance, "w").write(text)
