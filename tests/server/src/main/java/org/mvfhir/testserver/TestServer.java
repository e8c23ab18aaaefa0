package org.mvfhir.testserver;

import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.rest.server.FifoMemoryPagingProvider;
import ca.uhn.fhir.rest.server.RestfulServer;
import java.net.InetSocketAddress;
import org.eclipse.jetty.ee10.servlet.ServletContextHandler;
import org.eclipse.jetty.ee10.servlet.ServletHolder;
import org.eclipse.jetty.server.Server;
import org.hl7.fhir.dstu3.model.Observation;

/**
 * A HAPI FHIR DSTU3 server keeping every version of Patients and
 * Observations in memory, listening on 127.0.0.1 only: CRUD, history,
 * conditional and versioned writes, JSON Patch, transactions and batches,
 * paging, $everything and $validate. Usage: TestServer PORT (base URL
 * http://127.0.0.1:PORT/fhir/).
 */
public final class TestServer {
    private TestServer() {}

    public static void main(String[] args) throws Exception {
        if (args.length != 1) {
            System.err.println("usage: TestServer PORT");
            System.exit(2);
        }
        int port = Integer.parseInt(args[0]);
        FhirContext context = FhirContext.forDstu3();
        ResourceStore store = new ResourceStore();
        RestfulServer servlet = new RestfulServer(context);
        servlet.registerProvider(new PatientProvider(context, store));
        servlet.registerProvider(new VersionedProvider<>(context, store, Observation.class));
        servlet.registerProvider(new SystemProvider(context, store));
        FifoMemoryPagingProvider paging = new FifoMemoryPagingProvider(1000);
        paging.setDefaultPageSize(20);
        paging.setMaximumPageSize(100);
        servlet.setPagingProvider(paging);

        Server server = new Server(new InetSocketAddress("127.0.0.1", port));
        ServletContextHandler handler = new ServletContextHandler();
        handler.setContextPath("/");
        handler.addServlet(new ServletHolder(servlet), "/fhir/*");
        server.setHandler(handler);
        server.start();
        server.join();
    }
}
