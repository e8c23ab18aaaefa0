package org.mvfhir.testserver;

import jakarta.servlet.Filter;
import jakarta.servlet.FilterChain;
import jakarta.servlet.ServletException;
import jakarta.servlet.ServletRequest;
import jakarta.servlet.ServletResponse;
import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Watches the requests of one endpoint: each is held for a fixed delay, so
 * that requests sent at once meet at the server, and the gauge keeps the
 * most requests that were in progress at the same time, the requests seen
 * and the client connections (address and port) they came on.
 * {@link #statsServlet()} answers GET with those as JSON and DELETE by
 * starting afresh.
 */
public final class InFlightGauge implements Filter {
    private final long delayMillis;
    private final AtomicInteger current = new AtomicInteger();
    private final AtomicInteger most = new AtomicInteger();
    private final AtomicInteger requests = new AtomicInteger();
    private final Set<String> connections = ConcurrentHashMap.newKeySet();

    public InFlightGauge(long delayMillis) {
        this.delayMillis = delayMillis;
    }

    @Override
    public void doFilter(ServletRequest request, ServletResponse response, FilterChain chain)
            throws IOException, ServletException {
        int now = current.incrementAndGet();
        most.accumulateAndGet(now, Math::max);
        requests.incrementAndGet();
        connections.add(request.getRemoteAddr() + ":" + request.getRemotePort());
        try {
            Thread.sleep(delayMillis);
            chain.doFilter(request, response);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new ServletException(e);
        } finally {
            current.decrementAndGet();
        }
    }

    private synchronized String statsJson() {
        return "{\"maxInFlight\":" + most.get() + ",\"requests\":" + requests.get() + ",\"connections\":"
                + connections.size() + "}";
    }

    private synchronized void reset() {
        most.set(current.get());
        requests.set(0);
        connections.clear();
    }

    public HttpServlet statsServlet() {
        return new HttpServlet() {
            @Override
            protected void doGet(HttpServletRequest request, HttpServletResponse response) throws IOException {
                response.setContentType("application/json");
                response.getOutputStream().write(statsJson().getBytes(StandardCharsets.UTF_8));
            }

            @Override
            protected void doDelete(HttpServletRequest request, HttpServletResponse response) {
                reset();
                response.setStatus(204);
            }
        };
    }
}
