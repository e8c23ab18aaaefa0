package org.mvfhir.testserver;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;

/** GET .well-known/smart-configuration of a guarded endpoint: where its authorization server is and what it does. */
public final class SmartConfigurationServlet extends HttpServlet {
    private final transient AuthServer auth;

    public SmartConfigurationServlet(AuthServer auth) {
        this.auth = auth;
    }

    @Override
    protected void doGet(HttpServletRequest request, HttpServletResponse response) throws IOException {
        AuthServlet.json(response, 200, auth.smartConfiguration());
    }
}
