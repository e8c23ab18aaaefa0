package org.mvfhir.testserver;

import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.rest.server.RestfulServer;
import java.net.InetSocketAddress;
import org.eclipse.jetty.ee10.servlet.ServletContextHandler;
import org.eclipse.jetty.ee10.servlet.ServletHolder;
import org.eclipse.jetty.server.Server;

/**
 * A HAPI FHIR DSTU3 server holding Patients in memory, listening on
 * 127.0.0.1 only. Usage: TestServer PORT (base URL http://127.0.0.1:PORT/fhir/).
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
        RestfulServer servlet = new RestfulServer(context);
        servlet.registerProvider(new PatientProvider(context));

        Server server = new Server(new InetSocketAddress("127.0.0.1", port));
        ServletContextHandler handler = new ServletContextHandler();
        handler.setContextPath("/");
        handler.addServlet(new ServletHolder(servlet), "/fhir/*");
        server.setHandler(handler);
        server.start();
        server.join();
    }
}
