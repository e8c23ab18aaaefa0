package org.mvfhir.jpaserver;

import java.net.InetSocketAddress;
import org.eclipse.jetty.ee10.servlet.ServletContextHandler;
import org.eclipse.jetty.ee10.servlet.ServletHolder;
import org.eclipse.jetty.server.Server;
import org.springframework.context.annotation.AnnotationConfigApplicationContext;

/**
 * HAPI FHIR's JPA server for DSTU3 and R4 in one process, listening on
 * 127.0.0.1 only: one Spring context and one in-memory H2 database per
 * release (what is written to one endpoint is not seen at the other), both
 * servlets in one Jetty. Usage: JpaServer PORT (base URLs
 * http://127.0.0.1:PORT/fhir/ for DSTU3 and http://127.0.0.1:PORT/r4/ for R4).
 */
public final class JpaServer {
    private JpaServer() {}

    public static void main(String[] args) throws Exception {
        if (args.length != 1) {
            System.err.println("usage: JpaServer PORT");
            System.exit(2);
        }
        int port = Integer.parseInt(args[0]);
        AnnotationConfigApplicationContext dstu3 = new AnnotationConfigApplicationContext(Dstu3Config.class);
        AnnotationConfigApplicationContext r4 = new AnnotationConfigApplicationContext(R4Config.class);

        Server server = new Server(new InetSocketAddress("127.0.0.1", port));
        ServletContextHandler handler = new ServletContextHandler();
        handler.setContextPath("/");
        handler.addServlet(new ServletHolder("dstu3", new JpaRestfulServer(dstu3)), "/fhir/*");
        handler.addServlet(new ServletHolder("r4", new JpaRestfulServer(r4)), "/r4/*");
        server.setHandler(handler);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            try {
                server.stop();
            } catch (Exception e) {
                // The process ends anyway.
            }
            r4.close();
            dstu3.close();
        }));
        server.start();
        server.join();
    }
}
