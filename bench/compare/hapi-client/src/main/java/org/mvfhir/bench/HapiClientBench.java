package org.mvfhir.bench;

import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.rest.api.MethodOutcome;
import ca.uhn.fhir.rest.client.api.IGenericClient;
import ca.uhn.fhir.rest.client.api.IRestfulClientFactory;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.hl7.fhir.r4.model.Enumerations.AdministrativeGender;
import org.hl7.fhir.r4.model.Patient;

/**
 * HAPI FHIR's generic client on the requests of bench/compare/inflight.cpp:
 * COUNT Patient creates, then a read of each created id, on THREADS threads
 * sharing one IGenericClient (its connection pool holds at least 2 x
 * THREADS connections). Every read must answer the Patient asked for (its
 * id and the family name its create gave); a mismatch or a failed request
 * exits with 1. A warm-up of min(200, COUNT) creates and reads runs first.
 * Usage: HapiClientBench BASE-URL COUNT THREADS. Prints "create N WALL_S
 * CPU_S" and "read N WALL_S CPU_S" (CPU time of the whole JVM).
 */
public final class HapiClientBench {
    private HapiClientBench() {}

    /** The work of one index. */
    private interface Step {
        void run(int index) throws Exception;
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 3) {
            System.err.println("usage: HapiClientBench BASE-URL COUNT THREADS");
            System.exit(2);
        }
        String base = args[0];
        int count = Integer.parseInt(args[1]);
        int threads = Integer.parseInt(args[2]);
        FhirContext context = FhirContext.forR4();
        IRestfulClientFactory factory = context.getRestfulClientFactory();
        factory.setPoolMaxPerRoute(Math.max(8, 2 * threads));
        factory.setPoolMaxTotal(Math.max(8, 2 * threads));
        IGenericClient client = context.newRestfulGenericClient(base);
        String tag = ProcessHandle.current().pid() + "x" + (System.nanoTime() % 1000000007L);
        ExecutorService pool = threads > 1 ? Executors.newFixedThreadPool(threads) : null;
        try {
            int warmup = Math.min(200, count);
            String warmTag = tag + "w";
            read(client, pool, threads, warmTag, create(client, pool, threads, warmTag, warmup));
            double cpu = cpuSeconds();
            long start = System.nanoTime();
            String[] ids = create(client, pool, threads, tag, count);
            double createWall = (System.nanoTime() - start) / 1e9;
            double createCpu = cpuSeconds() - cpu;
            cpu = cpuSeconds();
            start = System.nanoTime();
            read(client, pool, threads, tag, ids);
            double readWall = (System.nanoTime() - start) / 1e9;
            double readCpu = cpuSeconds() - cpu;
            System.out.printf("create %d %.6f %.6f%nread %d %.6f %.6f%n", count, createWall, createCpu, count,
                    readWall, readCpu);
        } catch (Exception e) {
            System.err.println("HapiClientBench: " + e);
            System.exit(1);
        } finally {
            if (pool != null) pool.shutdownNow();
        }
    }

    private static String marker(String tag, int index) {
        return "Inflight" + tag + "-" + index;
    }

    private static String[] create(IGenericClient client, ExecutorService pool, int threads, String tag, int count)
            throws Exception {
        String[] ids = new String[count];
        onThreads(pool, threads, count, index -> {
            Patient patient = new Patient();
            patient.addName().setFamily(marker(tag, index)).addGiven("Bench");
            patient.setGender(AdministrativeGender.FEMALE);
            patient.getBirthDateElement().setValueAsString("1970-01-01");
            MethodOutcome outcome = client.create().resource(patient).execute();
            if (outcome.getId() == null || outcome.getId().getIdPart() == null)
                throw new IllegalStateException("create " + index + " gave no id");
            ids[index] = outcome.getId().getIdPart();
        });
        return ids;
    }

    private static void read(IGenericClient client, ExecutorService pool, int threads, String tag, String[] ids)
            throws Exception {
        onThreads(pool, threads, ids.length, index -> {
            Patient read = client.read().resource(Patient.class).withId(ids[index]).execute();
            String id = read.getIdElement().getIdPart();
            String family = read.getNameFirstRep().getFamily();
            if (!ids[index].equals(id))
                throw new IllegalStateException("read of Patient/" + ids[index] + " answered Patient/" + id);
            if (!marker(tag, index).equals(family))
                throw new IllegalStateException("read of Patient/" + ids[index] + " answered family " + family);
        });
    }

    /** Runs the step for every index below count: on this thread, or on the pool's threads each taking the next. */
    private static void onThreads(ExecutorService pool, int threads, int count, Step step) throws Exception {
        if (pool == null) {
            for (int i = 0; i < count; ++i) step.run(i);
            return;
        }
        AtomicInteger next = new AtomicInteger();
        AtomicReference<Exception> failure = new AtomicReference<>();
        List<Future<?>> running = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            running.add(pool.submit(() -> {
                try {
                    for (int i = next.getAndIncrement(); i < count && failure.get() == null; i = next.getAndIncrement())
                        step.run(i);
                } catch (Exception e) {
                    failure.compareAndSet(null, e);
                }
            }));
        }
        for (Future<?> one : running) one.get();
        if (failure.get() != null) throw failure.get();
    }

    private static double cpuSeconds() {
        return ((com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean())
                .getProcessCpuTime() / 1e9;
    }
}
