"""Turns bench/compare/inflight.sh's results into a Markdown table, prints it
and puts it into docs/performance.md as the section "## Requests in flight"
(between the inflight:begin and inflight:end comments; replaced when there,
else put after the side-by-side section or at the end).

    inflight_table.py RESULTS PERFORMANCE_MD COUNT ROUNDS CPU NPROC "FHIRPY AIOHTTP"

RESULTS holds KEY.ROUND.txt files with "create N WALL CPU" and
"read N WALL CPU" lines.
"""

import datetime
import glob
import os
import re
import statistics
import sys

BEGIN = "<!-- inflight:begin -->"
END = "<!-- inflight:end -->"

# key: client, what one create is
ROWS = [
    ("ours-client-1", "mvfhir `FhirClient`", "POST; the returned resource parsed (typed)"),
    ("ours-async-8", "mvfhir `FhirAsyncClient`", "POST; the returned resource parsed (typed)"),
    ("ours-lower-1", "mvfhir, creates by the lower level", "POST; id from Location, body not parsed"),
    ("ours-lower-8", "mvfhir, the same on `FhirAsyncClient` workers", "POST; id from Location, body not parsed"),
    ("hapi-1", "HAPI FHIR `IGenericClient`", "POST; the returned resource parsed"),
    ("hapi-8", "HAPI FHIR `IGenericClient`, 8 threads, one client", "POST; the returned resource parsed"),
    ("fhirpy-1", "fhirpy `AsyncFHIRClient`", "POST; the returned JSON parsed to a dict"),
    ("fhirpy-8", "fhirpy `AsyncFHIRClient`", "POST; the returned JSON parsed to a dict"),
    ("raw-1", "libcurl, no FHIR parsing (the server's limit)", "POST; id from Location"),
    ("raw-8", "libcurl, no FHIR parsing", "POST; id from Location"),
    ("raw-16", "libcurl, no FHIR parsing", "POST; id from Location"),
    ("rawplain-8", "libcurl, no FHIR parsing, no gzip offered", "POST; id from Location"),
]

# a run with several in flight: the same client's run one at a time
ONE_AT_A_TIME = {
    "ours-async-8": "ours-client-1",
    "ours-lower-8": "ours-lower-1",
    "hapi-8": "hapi-1",
    "fhirpy-8": "fhirpy-1",
    "raw-8": "raw-1",
    "raw-16": "raw-1",
    "rawplain-8": "raw-1",
}


def load_average(results):
    """The lowest and highest 1-minute load average seen at the start of a run."""
    values = []
    for path in glob.glob(os.path.join(results, "*.load")):
        with open(path, encoding="utf-8") as file:
            values += [float(line.split()[0]) for line in file if line.strip()]
    return (min(values), max(values)) if values else None


def load(results, key):
    """Per operation: lists of (rate per second, CPU microseconds per request) over the rounds."""
    found = {"create": [], "read": []}
    for path in sorted(glob.glob(os.path.join(results, f"{key}.*.txt"))):
        with open(path, encoding="utf-8") as file:
            for line in file:
                fields = line.split()
                if len(fields) == 4 and fields[0] in found:
                    n, wall, cpu = int(fields[1]), float(fields[2]), float(fields[3])
                    found[fields[0]].append((n / wall, cpu / n * 1e6))
    return found


def rate(samples):
    rates = [r for r, _ in samples]
    return statistics.median(rates), min(rates), max(rates)


def cell(samples):
    if not samples:
        return ""
    median, low, high = rate(samples)
    return f"{median:,.0f} ({low:,.0f}–{high:,.0f})"


def cpu_cell(samples):
    return f"{statistics.median([c for _, c in samples]):,.0f} µs" if samples else ""


def hapi_version(root):
    with open(os.path.join(root, "bench/compare/hapi-client/pom.xml"), encoding="utf-8") as file:
        match = re.search(r"<hapi.version>([^<]+)</hapi.version>", file.read())
    return match.group(1) if match else "?"


def main():
    results, performance, count, rounds, cpu_model, nproc, fhirpy = sys.argv[1:8]
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    fhirpy_version, aiohttp_version = (fhirpy.split() + ["?", "?"])[:2]
    data = {key: load(results, key) for key, _, _ in ROWS}
    for key, _, _ in ROWS:
        if not data[key]["create"] or not data[key]["read"]:
            sys.exit(f"inflight_table: no results for {key} in {results}")

    def median(key, op):
        return rate(data[key][op])[0]

    def cpu(key, op):
        return statistics.median([c for _, c in data[key][op]])

    def speedup(key):
        if key not in ONE_AT_A_TIME:
            return ""
        return " / ".join(f"{median(key, op) / median(ONE_AT_A_TIME[key], op):.1f}×" for op in ("create", "read"))

    lines = [
        "| client | in flight | one create is | creates/s (min–max) | reads/s (min–max) "
        "| × over 1 in flight (creates / reads) | client CPU per create | client CPU per read |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for key, client, create in ROWS:
        in_flight = key.rsplit("-", 1)[1]
        lines.append(
            f"| {client} | {in_flight} | {create} | {cell(data[key]['create'])} | {cell(data[key]['read'])} "
            f"| {speedup(key)} | {cpu_cell(data[key]['create'])} | {cpu_cell(data[key]['read'])} |"
        )
    table = "\n".join(lines)

    def ratio(a, b, op):
        return median(a, op) / median(b, op)

    summary = (
        f"mvfhir with 8 in flight over mvfhir one at a time: "
        f"**{ratio('ours-async-8', 'ours-client-1', 'create'):.1f}×** the creates and "
        f"**{ratio('ours-async-8', 'ours-client-1', 'read'):.1f}×** the reads per second "
        f"({ratio('ours-lower-8', 'ours-lower-1', 'create'):.1f}× the creates by the lower level). "
        f"Its reads with 8 in flight reach {ratio('ours-async-8', 'raw-8', 'read'):.0%} of what the server "
        f"answers to libcurl with 8 in flight, and its lower-level creates "
        f"{ratio('ours-lower-8', 'raw-8', 'create'):.0%}; against HAPI FHIR's client with 8 threads: "
        f"{ratio('ours-async-8', 'hapi-8', 'read'):.1f}× the reads, and "
        f"{ratio('ours-lower-8', 'hapi-8', 'create'):.1f}× the creates of one POST each "
        f"({ratio('ours-async-8', 'hapi-8', 'create'):.1f}× with `FhirAsyncClient::Create`, which parses the answer too); "
        f"against fhirpy with 8 in flight: {ratio('ours-async-8', 'fhirpy-8', 'read'):.1f}× the reads and "
        f"{ratio('ours-lower-8', 'fhirpy-8', 'create'):.1f}× the creates "
        f"({ratio('ours-async-8', 'fhirpy-8', 'create'):.1f}× with `FhirAsyncClient::Create`)."
    )

    today = datetime.date.today().isoformat()
    seen = load_average(results)
    machine_load = (
        f" The machine's 1-minute load average at the start of a run was {seen[0]:.1f} to {seen[1]:.1f}."
        if seen
        else ""
    )
    section = f"""{BEGIN}
## Requests in flight

Run on {today}, CPU {cpu_model}, {nproc} cores; command `bench/compare/inflight.sh`. The server is the
project's test server (`scripts/server.sh`: HAPI FHIR {hapi_version(root)} plain server on Jetty, Patients
in memory, the JVM limited to its C1 compiler for a quick start), on the same machine as the clients,
R4 endpoint. Each program makes {int(count):,} Patients (a family name that marks the run and the
index, a given name, gender, birth date), then reads each created id back and checks that the answer is
that Patient (id and family name); a mismatch fails the run. Each program first does the same with 200
Patients untimed (connections, JIT). A figure is the median over {rounds} interleaved rounds (each round
every client in turn, each round in another order), the range in brackets. Client CPU is the client
process's CPU time per request (for HAPI its JIT and garbage-collector threads included).{machine_load}

{table}

{summary}

What one request is, per client:

- mvfhir `FhirClient::Create` posts the resource and parses the resource the server returns, typed
  (it reads the stored one back only when the answer does not hold it); `Read<TPatient>` is one GET,
  parsed into the typed class.
  `FhirAsyncClient` runs the same calls on 8 workers, each with a `FhirClient` and keep-alive
  connection of its own; all {int(count):,} requests are queued at once. The lower-level rows create
  with `TmvFHIRClient::CreateResource` (one POST; the server's returned body is not parsed), on one
  `FhirClient` or through `FhirAsyncClient::Submit`.
- HAPI FHIR `IGenericClient` (hapi-fhir-client {hapi_version(root)}, Apache HttpClient 4, its connection
  pool sized to twice the threads, at least 8): `create().resource(p).execute()` is one POST whose returned resource it parses;
  `read().resource(Patient.class).withId(id)` one GET. Before each request on a pooled connection
  Apache HttpClient checks it for staleness (a read with a 1 ms time-out, which HAPI's client factory
  turns on): a wait of a millisecond or more per request, most visible one at a time.
- fhirpy {fhirpy_version} `AsyncFHIRClient` (aiohttp {aiohttp_version}), at most N requests in flight
  by an asyncio semaphore: `resource('Patient', ...).create()` is one POST whose JSON answer it
  parses into the resource (a dict); `get('Patient', id)` one GET. It opens a new aiohttp session, so a
  new connection, for each request.
- libcurl: one keep-alive connection per thread, the Patient's JSON text posted as it is, the id
  taken from the Location header, a read checked by looking for the id and family name in the text:
  what the server manages without a FHIR client's work.

All three FHIR clients send and ask for JSON and offer gzip, so the server compresses each answer;
the libcurl rows do the same except the last, which shows what compressing costs the server here
({ratio('rawplain-8', 'raw-8', 'read'):.2f}× the reads without it). One at a time, each exchange
waits for the server's threads to wake and answer over loopback (about
{1000 / median('raw-1', 'read'):.1f} ms a read here, varying much between rounds): those rows say
more about that latency than about a client. `FhirAsyncClient` hands each request to a worker
and its answer back to the calling thread, which costs client CPU: {cpu('ours-async-8', 'read'):,.0f} µs
per read against {cpu('ours-client-1', 'read'):,.0f} µs for `FhirClient` alone (with 8 in flight
its reads keep about {cpu('ours-async-8', 'read') * median('ours-async-8', 'read') / 1e6:.1f} of the
{nproc} cores busy).
{END}"""

    print(section)
    with open(performance, encoding="utf-8") as file:
        text = file.read()
    if BEGIN in text and END in text:
        text = text[: text.index(BEGIN)] + section + text[text.index(END) + len(END):]
    elif "<!-- compare:end -->" in text:
        at = text.index("<!-- compare:end -->") + len("<!-- compare:end -->")
        text = text[:at] + "\n\n" + section + text[at:]
    else:
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    with open(performance, "w", encoding="utf-8") as file:
        file.write(text)


if __name__ == "__main__":
    main()
