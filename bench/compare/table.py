"""Builds the comparison table from the programs' outputs and puts it into
docs/performance.md between the compare markers."""
import datetime
import os
import re
import sys

results, inputs, performance, command, cpu = sys.argv[1:6]


def figures(path):
    values = {}
    with open(path) as lines:
        for line in lines:
            workload, value, unit = line.split()
            values[workload] = float(value)
    return values


def peak_mb(path):
    text = open(path).read()
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) / 1024


ours = figures(os.path.join(results, "ours.txt"))
hapi = figures(os.path.join(results, "hapi.txt"))

rows = ["| workload | ours | HAPI FHIR | ceiling | ours/HAPI | ceiling/ours |", "|---|---|---|---|---|---|"]
rows.append("| definitions start-up | %.1f ms | %.0f ms | | %.0f× faster | |" % (
    ours["startup"], hapi["startup"], hapi["startup"] / ours["startup"]))
for name, label in (("patients", "1,000 Patients"), ("examples", "528 examples")):
    for fmt in ("json", "xml"):
        for action in ("read", "write"):
            key = "%s_%s_%s" % (fmt, action, name)
            ceiling = ours.get("ceiling_" + key)
            rows.append("| %s %s, %s | %.1f MB/s (%.0f res/s) | %.1f MB/s (%.0f res/s) | %s | %.2f | %s |" % (
                fmt.upper(), action, label, ours[key], ours[key + "_resources"], hapi[key], hapi[key + "_resources"],
                "%.0f MB/s" % ceiling if ceiling else "", ours[key] / hapi[key],
                "%.1f" % (ceiling / ours[key]) if ceiling else ""))
ours_peak = peak_mb(os.path.join(results, "ours.mem"))
hapi_peak = peak_mb(os.path.join(results, "hapi.mem"))
size = os.path.getsize(os.path.join(inputs, "patients.json")) / 1e6
rows.append("| peak RSS holding the parsed 1,000-Patient Bundle (%.2f MB JSON) | %.0f MB | %.0f MB | | %.2f | |" % (
    size, ours_peak, hapi_peak, ours_peak / hapi_peak))

section = "\n".join([
    "<!-- compare:begin -->",
    "## Side by side: mvfhir, HAPI FHIR 8.6.1 (DSTU3), raw parsers",
    "",
    "Run on %s, CPU %s, 2 cores; command `%s`. Each figure is the median of five" % (
        datetime.date.today().isoformat(), cpu, command),
    "samples of at least one second of work after warm-up (HAPI's JIT warmed by 20 runs first); texts are in",
    "memory before timing; both programs check the entry counts and a write-then-read round trip. The ceiling",
    "is RapidJSON's DOM parse (JSON) and pugixml's parse (XML) of the same text, syntax only. ours/HAPI is",
    "throughput over throughput (above 1: ours is faster); ceiling/ours how many times faster the raw parser is.",
    "",
] + rows + ["<!-- compare:end -->"])
print(section)

text = open(performance).read()
if "<!-- compare:begin -->" in text:
    text = re.sub(r"<!-- compare:begin -->.*<!-- compare:end -->", lambda _: section, text, flags=re.S)
else:
    text = text.rstrip("\n") + "\n\n" + section + "\n"
open(performance, "w").write(text)
