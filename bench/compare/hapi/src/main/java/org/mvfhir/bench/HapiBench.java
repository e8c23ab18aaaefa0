package org.mvfhir.bench;

import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.parser.IParser;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import org.hl7.fhir.dstu3.model.Bundle;

/**
 * HAPI FHIR DSTU3 on the comparison's workloads. Usage:
 *   HapiBench INPUT_DIR                     timings, one "workload value unit" line each (wall-clock
 *                                           rates, and "_cpu" ones on the process's CPU time); the
 *                                           first, "startup", is this JVM's first DSTU3 context
 *   HapiBench --startup RELEASE             only the start-up of this JVM's first context of the
 *                                           release (dstu3: "startup" lines, r4: "startup_r4")
 *   HapiBench --hold INPUT_DIR NAME FORMAT  parse one input and hold it (for peak memory)
 */
public final class HapiBench {
    private HapiBench() {}

    interface Work {
        void run() throws Exception;
    }

    /** Seconds per run, on the wall clock and in the process's CPU time (JIT and GC threads included). */
    record Timing(double wall, double cpu) {}

    static double cpuSeconds() {
        return ((com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean())
                .getProcessCpuTime() / 1e9;
    }

    /** Medians of three samples, each repeating the work for at least half a second. */
    static Timing median(Work work) throws Exception {
        work.run();  // warm-up (the JIT warm-up proper is done by the caller)
        List<Double> walls = new ArrayList<>();
        List<Double> cpus = new ArrayList<>();
        for (int sample = 0; sample < 3; ++sample) {
            long start = System.nanoTime();
            double cpuStart = cpuSeconds();
            int runs = 0;
            long elapsed;
            do {
                work.run();
                ++runs;
                elapsed = System.nanoTime() - start;
            } while (elapsed < 500_000_000L);
            walls.add(elapsed / 1e9 / runs);
            cpus.add((cpuSeconds() - cpuStart) / runs);
        }
        Collections.sort(walls);
        Collections.sort(cpus);
        return new Timing(walls.get(1), cpus.get(1));
    }

    /** The inputs' names and entry counts, from entries.txt. */
    static List<String[]> inputs(Path dir) throws Exception {
        List<String[]> inputs = new ArrayList<>();
        for (String line : Files.readAllLines(dir.resolve("entries.txt"), StandardCharsets.UTF_8))
            if (!line.isBlank()) inputs.add(line.trim().split("\\s+"));
        return inputs;
    }

    static void report(String workload, double value, String unit) {
        System.out.printf("%s %.6g %s%n", workload, value, unit);
    }

    /** A new context and its first JSON parser, timed: the start-up. */
    record Startup(FhirContext context, IParser firstJson, double wall, double cpu) {}

    static Startup startUp(boolean r4) {
        long startupBegin = System.nanoTime();
        double startupCpuBegin = cpuSeconds();
        FhirContext context = r4 ? FhirContext.forR4() : FhirContext.forDstu3();
        IParser firstJson = context.newJsonParser();
        double startup = (System.nanoTime() - startupBegin) / 1e9;
        double startupCpu = cpuSeconds() - startupCpuBegin;
        return new Startup(context, firstJson, startup, startupCpu);
    }

    static Bundle check(Bundle bundle, int entries) {
        if (bundle.getEntry().size() != entries)
            throw new IllegalStateException("expected " + entries + " entries, got " + bundle.getEntry().size());
        return bundle;
    }

    public static void main(String[] args) throws Exception {
        if (args[0].equals("--startup")) {
            if (!args[1].equals("dstu3") && !args[1].equals("r4"))
                throw new IllegalArgumentException("the release is dstu3 or r4, not " + args[1]);
            boolean r4 = args[1].equals("r4");
            Startup startup = startUp(r4);
            String workload = r4 ? "startup_r4" : "startup";
            report(workload, startup.wall() * 1000, "ms");
            report(workload + "_cpu", startup.cpu() * 1000, "ms");
            return;
        }
        boolean hold = args[0].equals("--hold");
        Path dir = Path.of(hold ? args[1] : args[0]);
        Startup first = startUp(false);
        FhirContext context = first.context();
        IParser firstJson = first.firstJson();
        double startup = first.wall();
        double startupCpu = first.cpu();
        if (hold) {
            String name = args[2];
            String format = args[3];
            int entries = 0;
            for (String[] input : inputs(dir))
                if (input[0].equals(name)) entries = Integer.parseInt(input[1]);
            String text = Files.readString(dir.resolve(name + "." + format), StandardCharsets.UTF_8);
            IParser parser = format.equals("json") ? firstJson : context.newXmlParser();
            Bundle held = check(parser.parseResource(Bundle.class, text), entries);
            System.gc();
            System.out.println("held " + held.getEntry().size());
            return;
        }
        report("startup", startup * 1000, "ms");
        report("startup_cpu", startupCpu * 1000, "ms");

        for (String[] input : inputs(dir)) {
            String name = input[0];
            int entries = Integer.parseInt(input[1]);
            for (String format : new String[] {"json", "xml"}) {
                String text = Files.readString(dir.resolve(name + "." + format), StandardCharsets.UTF_8);
                double megabytes = text.getBytes(StandardCharsets.UTF_8).length / 1e6;
                IParser parser = format.equals("json") ? context.newJsonParser() : context.newXmlParser();
                // JIT warm-up before timing.
                for (int i = 0; i < 20; ++i) check(parser.parseResource(Bundle.class, text), entries);
                Bundle bundle = check(parser.parseResource(Bundle.class, text), entries);
                Timing read = median(() -> check(parser.parseResource(Bundle.class, text), entries));
                String written = parser.encodeResourceToString(bundle);
                check(parser.parseResource(Bundle.class, written), entries);  // the round trip holds
                for (int i = 0; i < 20; ++i) parser.encodeResourceToString(bundle);
                Timing write = median(() -> parser.encodeResourceToString(bundle));
                double writtenMegabytes = written.getBytes(StandardCharsets.UTF_8).length / 1e6;
                for (boolean cpu : new boolean[] {false, true}) {
                    String suffix = cpu ? "_cpu" : "";
                    double readTime = cpu ? read.cpu() : read.wall();
                    double writeTime = cpu ? write.cpu() : write.wall();
                    report(format + "_read_" + name + suffix, megabytes / readTime, "MB/s");
                    report(format + "_read_" + name + "_resources" + suffix, entries / readTime, "resources/s");
                    report(format + "_write_" + name + suffix, writtenMegabytes / writeTime, "MB/s");
                    report(format + "_write_" + name + "_resources" + suffix, entries / writeTime, "resources/s");
                }
            }
        }
    }
}
