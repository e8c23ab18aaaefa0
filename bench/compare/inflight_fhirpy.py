"""fhirpy's AsyncFHIRClient on the requests of bench/compare/inflight.cpp.

COUNT Patient creates, then a read of each created id, with at most
IN-FLIGHT requests at a time (an asyncio semaphore). Every read must answer
the Patient asked for (its id and the family name its create gave); a
mismatch or a failed request exits with 1. A warm-up of min(200, COUNT)
creates and reads runs first. Prints "create N WALL_S CPU_S" and
"read N WALL_S CPU_S" (CPU time of this process).

    python inflight_fhirpy.py BASE-URL COUNT [IN-FLIGHT]
"""

import asyncio
import os
import sys
import time

from fhirpy import AsyncFHIRClient


def marker(tag, index):
    return f"Inflight{tag}-{index}"


async def create(client, limit, tag, count):
    async def one(index):
        async with limit:
            patient = client.resource(
                "Patient",
                name=[{"family": marker(tag, index), "given": ["Bench"]}],
                gender="female",
                birthDate="1970-01-01",
            )
            await patient.create()
            if not patient.id:
                raise RuntimeError(f"create {index} gave no id")
            return patient.id

    return await asyncio.gather(*(one(i) for i in range(count)))


async def read(client, limit, tag, ids):
    async def one(index, wanted):
        async with limit:
            patient = await client.get("Patient", wanted)
        family = (patient.get("name") or [{}])[0].get("family")
        if patient.get("id") != wanted:
            raise RuntimeError(f"read of Patient/{wanted} answered Patient/{patient.get('id')}")
        if family != marker(tag, index):
            raise RuntimeError(f"read of Patient/{wanted} answered family {family}")

    await asyncio.gather(*(one(i, wanted) for i, wanted in enumerate(ids)))


async def main(base, count, in_flight):
    client = AsyncFHIRClient(base)
    limit = asyncio.Semaphore(in_flight)
    tag = f"{os.getpid()}x{time.monotonic_ns() % 1000000007}"
    warm = tag + "w"
    await read(client, limit, warm, await create(client, limit, warm, min(200, count)))

    cpu, wall = time.process_time(), time.perf_counter()
    ids = await create(client, limit, tag, count)
    create_wall, create_cpu = time.perf_counter() - wall, time.process_time() - cpu
    cpu, wall = time.process_time(), time.perf_counter()
    await read(client, limit, tag, ids)
    read_wall, read_cpu = time.perf_counter() - wall, time.process_time() - cpu
    print(f"create {count} {create_wall:.6f} {create_cpu:.6f}")
    print(f"read {count} {read_wall:.6f} {read_cpu:.6f}")


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        print("usage: inflight_fhirpy.py BASE-URL COUNT [IN-FLIGHT]", file=sys.stderr)
        sys.exit(2)
    try:
        asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 8))
    except Exception as error:  # any failed request or mismatch
        print(f"inflight_fhirpy: {error!r}", file=sys.stderr)
        sys.exit(1)
