package org.mvfhir.testserver;

import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.rest.server.FifoMemoryPagingProvider;
import ca.uhn.fhir.rest.server.RestfulServer;
import java.net.InetSocketAddress;
import java.util.Set;
import org.eclipse.jetty.ee10.servlet.ServletContextHandler;
import org.eclipse.jetty.ee10.servlet.ServletHolder;
import org.eclipse.jetty.server.Server;

/**
 * HAPI FHIR servers for DSTU3 and R4 in one process, keeping every version
 * of Patients and Observations in memory (one store per FHIR version: what
 * is written to one endpoint is not seen at the other), listening on
 * 127.0.0.1 only: CRUD, history, conditional and versioned writes, JSON
 * Patch, transactions and batches, paging, $everything and $validate. Usage:
 * TestServer PORT (base URLs http://127.0.0.1:PORT/fhir/ for DSTU3 and
 * http://127.0.0.1:PORT/r4/ for R4).
 */
public final class TestServer {
    private TestServer() {}

    public static void main(String[] args) throws Exception {
        if (args.length != 1) {
            System.err.println("usage: TestServer PORT");
            System.exit(2);
        }
        int port = Integer.parseInt(args[0]);
        Server server = new Server(new InetSocketAddress("127.0.0.1", port));
        ServletContextHandler handler = new ServletContextHandler();
        handler.setContextPath("/");
        handler.addServlet(new ServletHolder("dstu3", endpoint(FhirContext.forDstu3())), "/fhir/*");
        handler.addServlet(new ServletHolder("r4", endpoint(FhirContext.forR4())), "/r4/*");
        server.setHandler(handler);
        server.start();
        server.join();
    }

    /** A server for the context's FHIR version with its own empty store. */
    private static RestfulServer endpoint(FhirContext context) {
        ResourceStore store = new ResourceStore(context);
        RestfulServer servlet = new RestfulServer(context);
        servlet.registerProvider(new PatientProvider(context, store));
        servlet.registerProvider(new VersionedProvider(context, store, "Observation"));
        servlet.registerProvider(new SystemProvider(context, store, Set.of("Patient", "Observation")));
        FifoMemoryPagingProvider paging = new FifoMemoryPagingProvider(1000);
        paging.setDefaultPageSize(20);
        paging.setMaximumPageSize(100);
        servlet.setPagingProvider(paging);
        return servlet;
    }
}
