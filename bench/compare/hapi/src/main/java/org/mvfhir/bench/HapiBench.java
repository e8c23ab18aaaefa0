package org.mvfhir.bench;

import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.parser.IParser;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import org.hl7.fhir.dstu3.model.Bundle;

/**
 * HAPI FHIR DSTU3 on the comparison's workloads. Usage:
 *   HapiBench INPUT_DIR            timings, one "workload value unit" line each
 *   HapiBench --hold INPUT_DIR     parse the 1,000-Patient Bundle and hold it (for peak memory)
 */
public final class HapiBench {
    private HapiBench() {}

    interface Work {
        void run() throws Exception;
    }

    /** Median of five samples, each repeating the work for at least a second; seconds per run. */
    static double median(Work work) throws Exception {
        work.run();  // warm-up (the JIT warm-up proper is done by the caller)
        List<Double> samples = new ArrayList<>();
        for (int sample = 0; sample < 5; ++sample) {
            long start = System.nanoTime();
            int runs = 0;
            long elapsed;
            do {
                work.run();
                ++runs;
                elapsed = System.nanoTime() - start;
            } while (elapsed < 1_000_000_000L);
            samples.add(elapsed / 1e9 / runs);
        }
        Collections.sort(samples);
        return samples.get(2);
    }

    static void report(String workload, double value, String unit) {
        System.out.printf("%s %.6g %s%n", workload, value, unit);
    }

    static Bundle check(Bundle bundle, int entries) {
        if (bundle.getEntry().size() != entries)
            throw new IllegalStateException("expected " + entries + " entries, got " + bundle.getEntry().size());
        return bundle;
    }

    public static void main(String[] args) throws Exception {
        boolean hold = args[0].equals("--hold");
        Path dir = Path.of(hold ? args[1] : args[0]);
        long startupBegin = System.nanoTime();
        FhirContext context = FhirContext.forDstu3();
        IParser firstJson = context.newJsonParser();
        double startup = (System.nanoTime() - startupBegin) / 1e9;
        String patientsJson = Files.readString(dir.resolve("patients.json"), StandardCharsets.UTF_8);
        if (hold) {
            Bundle held = check(firstJson.parseResource(Bundle.class, patientsJson), 1000);
            System.gc();
            System.out.println("held " + held.getEntry().size());
            return;
        }
        report("startup", startup * 1000, "ms");

        String[][] inputs = {{"patients", "1000"}, {"examples", "528"}};
        for (String[] input : inputs) {
            String name = input[0];
            int entries = Integer.parseInt(input[1]);
            for (String format : new String[] {"json", "xml"}) {
                String text = Files.readString(dir.resolve(name + "." + format), StandardCharsets.UTF_8);
                double megabytes = text.getBytes(StandardCharsets.UTF_8).length / 1e6;
                IParser parser = format.equals("json") ? context.newJsonParser() : context.newXmlParser();
                // JIT warm-up before timing.
                for (int i = 0; i < 20; ++i) check(parser.parseResource(Bundle.class, text), entries);
                Bundle bundle = check(parser.parseResource(Bundle.class, text), entries);
                double read = median(() -> check(parser.parseResource(Bundle.class, text), entries));
                String written = parser.encodeResourceToString(bundle);
                check(parser.parseResource(Bundle.class, written), entries);  // the round trip holds
                for (int i = 0; i < 20; ++i) parser.encodeResourceToString(bundle);
                double write = median(() -> parser.encodeResourceToString(bundle));
                double writtenMegabytes = written.getBytes(StandardCharsets.UTF_8).length / 1e6;
                report(format + "_read_" + name, megabytes / read, "MB/s");
                report(format + "_read_" + name + "_resources", entries / read, "resources/s");
                report(format + "_write_" + name, writtenMegabytes / write, "MB/s");
                report(format + "_write_" + name + "_resources", entries / write, "resources/s");
            }
        }
    }
}
