package org.mvfhir.testserver;

import com.nimbusds.jose.util.JSONObjectUtils;
import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.text.ParseException;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The HTTP side of the {@link AuthServer}, mapped on /auth/*:
 * <ul>
 * <li>POST /auth/register: a client's JSON registration (client_id, public, jwks, scope,
 * token_lifetime seconds, redirect_uris, dead_tokens: its tokens are refused at once), 201 {}</li>
 * <li>GET /auth/jwks: the server's public JWK Set (the id_token key)</li>
 * <li>GET /auth/authorize: auto-approved, redirects with a code or an error</li>
 * <li>POST /auth/token: the client_credentials, authorization_code and refresh_token grants</li>
 * <li>POST /auth/test/revoke (form client_id): the client's access tokens stop working</li>
 * <li>GET /auth/test/stats?client_id=: its token requests and accepted and rejected FHIR requests</li>
 * <li>GET /auth/test/last-assertion-claims?client_id=: header and claims of its last client assertion</li>
 * </ul>
 * Every answer but the authorize redirect and its error page is JSON.
 */
public final class AuthServlet extends HttpServlet {
    private final transient AuthServer auth;

    public AuthServlet(AuthServer auth) {
        this.auth = auth;
    }

    @Override
    protected void doGet(HttpServletRequest request, HttpServletResponse response) throws IOException {
        String path = String.valueOf(request.getPathInfo());
        switch (path) {
            case "/jwks" -> json(response, 200, auth.jwks());
            case "/authorize" -> authorize(request, response);
            case "/test/stats" -> json(response, 200, auth.stats(String.valueOf(request.getParameter("client_id"))));
            case "/test/last-assertion-claims" -> {
                Map<String, Object> seen = auth.lastAssertion(String.valueOf(request.getParameter("client_id")));
                if (seen == null) json(response, 404, error("not_found", "no client assertion seen from this client"));
                else json(response, 200, seen);
            }
            default -> notFound(request, response);
        }
    }

    @Override
    protected void doPost(HttpServletRequest request, HttpServletResponse response) throws IOException {
        String path = String.valueOf(request.getPathInfo());
        switch (path) {
            case "/register" -> register(request, response);
            case "/token" -> token(request, response);
            case "/test/revoke" -> {
                String clientId = request.getParameter("client_id");
                if (clientId == null) {
                    json(response, 400, error("invalid_request", "client_id missing"));
                } else {
                    int revoked = auth.revoke(clientId);
                    json(response, 200, Map.of("revoked", revoked));
                }
            }
            default -> notFound(request, response);
        }
    }

    private void register(HttpServletRequest request, HttpServletResponse response) throws IOException {
        Map<String, Object> body;
        try {
            body = JSONObjectUtils.parse(new String(request.getInputStream().readAllBytes(), StandardCharsets.UTF_8));
        } catch (ParseException e) {
            json(response, 400, error("invalid_request", "the body must be a JSON object: " + e.getMessage()));
            return;
        }
        try {
            auth.register(body);
            json(response, 201, Map.of());
        } catch (AuthServer.OAuthError e) {
            json(response, e.status, e.json());
        }
    }

    private void token(HttpServletRequest request, HttpServletResponse response) throws IOException {
        response.setHeader("Cache-Control", "no-store");
        response.setHeader("Pragma", "no-cache");
        String type = String.valueOf(request.getContentType());
        if (!type.toLowerCase().startsWith("application/x-www-form-urlencoded")) {
            json(response, 400, error("invalid_request", "the body must be application/x-www-form-urlencoded"));
            return;
        }
        try {
            json(response, 200, auth.token(form(request)));
        } catch (AuthServer.OAuthError e) {
            json(response, e.status, e.json());
        }
    }

    private void authorize(HttpServletRequest request, HttpServletResponse response) throws IOException {
        AuthServer.Authorization answer = auth.authorize(form(request));
        if (answer.location() != null) {
            response.setStatus(302);
            response.setHeader("Location", answer.location());
            response.setHeader("Cache-Control", "no-store");
            response.setContentLength(0);
            return;
        }
        byte[] page = (answer.page() + "\n").getBytes(StandardCharsets.UTF_8);
        response.setStatus(answer.status());
        response.setContentType("text/plain;charset=utf-8");
        response.setContentLength(page.length);
        response.getOutputStream().write(page);
    }

    private static Map<String, String> form(HttpServletRequest request) {
        Map<String, String> form = new HashMap<>();
        request.getParameterMap().forEach((name, values) -> {
            if (values.length > 0) form.put(name, values[0]);
        });
        return form;
    }

    private static void notFound(HttpServletRequest request, HttpServletResponse response) throws IOException {
        json(response, 404, error("not_found", "no such endpoint: " + request.getMethod() + " " + request.getRequestURI()));
    }

    private static Map<String, Object> error(String error, String description) {
        Map<String, Object> json = new LinkedHashMap<>();
        json.put("error", error);
        json.put("error_description", description);
        return json;
    }

    static void json(HttpServletResponse response, int status, Map<String, ?> json) throws IOException {
        @SuppressWarnings("unchecked")
        byte[] body = JSONObjectUtils.toJSONString((Map<String, Object>) json).getBytes(StandardCharsets.UTF_8);
        response.setStatus(status);
        response.setContentType("application/json");
        response.setContentLength(body.length);
        response.getOutputStream().write(body);
    }
}
