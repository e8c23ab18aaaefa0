package org.mvfhir.testserver;

import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.rest.server.FifoMemoryPagingProvider;
import ca.uhn.fhir.rest.server.RestfulServer;
import jakarta.servlet.DispatcherType;
import java.net.InetSocketAddress;
import java.util.EnumSet;
import java.util.Set;
import org.eclipse.jetty.ee10.servlet.FilterHolder;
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
 * <p>
 * On the same port, a test OAuth 2.0 authorization server for SMART logins
 * at /auth/ ({@link AuthServlet}) and two R4 endpoints that take only its
 * bearer tokens ({@link BearerGuard}), sharing a third store:
 * http://127.0.0.1:PORT/smart/, which has .well-known/smart-configuration,
 * and http://127.0.0.1:PORT/smart-cs/, which has not (its clients find the
 * authorization server in the CapabilityStatement).
 * <p>
 * And http://127.0.0.1:PORT/gauged/, a DSTU3 endpoint with a store of its
 * own whose requests are held and counted ({@link InFlightGauge}; GET or
 * DELETE http://127.0.0.1:PORT/gauge).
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
        FhirContext r4 = FhirContext.forR4();
        handler.addServlet(new ServletHolder("r4", endpoint(r4)), "/r4/*");
        AuthServer auth = new AuthServer("http://127.0.0.1:" + port);
        ResourceStore guardedStore = new ResourceStore(r4);
        handler.addServlet(new ServletHolder("smart", guarded(r4, guardedStore, auth)), "/smart/*");
        handler.addServlet(new ServletHolder("smart-cs", guarded(r4, guardedStore, auth)), "/smart-cs/*");
        // an exact mapping, which takes this one path from the /smart/* servlet
        handler.addServlet(new ServletHolder("smart-configuration", new SmartConfigurationServlet(auth)),
                "/smart/.well-known/smart-configuration");
        handler.addServlet(new ServletHolder("auth", new AuthServlet(auth)), "/auth/*");
        // A DSTU3 endpoint whose requests are each held 25 ms and counted, for
        // the tests of requests in flight.
        InFlightGauge gauge = new InFlightGauge(25);
        handler.addServlet(new ServletHolder("gauged", endpoint(FhirContext.forDstu3())), "/gauged/*");
        handler.addFilter(new FilterHolder(gauge), "/gauged/*", EnumSet.of(DispatcherType.REQUEST));
        handler.addServlet(new ServletHolder("gauge", gauge.statsServlet()), "/gauge");
        server.setHandler(handler);
        server.start();
        server.join();
    }

    /** A server for the context's FHIR version with its own empty store. */
    private static RestfulServer endpoint(FhirContext context) {
        return endpoint(context, new ResourceStore(context));
    }

    /** A server over the given store that takes only the authorization server's bearer tokens. */
    private static RestfulServer guarded(FhirContext context, ResourceStore store, AuthServer auth) {
        RestfulServer servlet = endpoint(context, store);
        servlet.registerInterceptor(new BearerGuard(auth));
        return servlet;
    }

    private static RestfulServer endpoint(FhirContext context, ResourceStore store) {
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
