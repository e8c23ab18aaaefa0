package org.mvfhir.testserver;

import com.nimbusds.jose.JOSEException;
import com.nimbusds.jose.JOSEObject;
import com.nimbusds.jose.JOSEObjectType;
import com.nimbusds.jose.JWSAlgorithm;
import com.nimbusds.jose.JWSHeader;
import com.nimbusds.jose.JWSVerifier;
import com.nimbusds.jose.crypto.ECDSAVerifier;
import com.nimbusds.jose.crypto.RSASSASigner;
import com.nimbusds.jose.crypto.RSASSAVerifier;
import com.nimbusds.jose.jwk.ECKey;
import com.nimbusds.jose.jwk.JWK;
import com.nimbusds.jose.jwk.JWKSet;
import com.nimbusds.jose.jwk.KeyUse;
import com.nimbusds.jose.jwk.RSAKey;
import com.nimbusds.jose.jwk.gen.RSAKeyGenerator;
import com.nimbusds.jwt.JWT;
import com.nimbusds.jwt.JWTClaimsSet;
import com.nimbusds.jwt.JWTParser;
import com.nimbusds.jwt.SignedJWT;
import java.net.URI;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.SecureRandom;
import java.text.ParseException;
import java.util.ArrayList;
import java.util.Base64;
import java.util.Date;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A test OAuth 2.0 authorization server for SMART logins, all in memory:
 * clients registered by the tests (public ones, or confidential ones with a
 * JWK Set whose keys sign their client assertions, RS384 or ES384), the
 * authorization code grant with PKCE (S256, auto-approved for user-1),
 * client_credentials and refresh_token grants, opaque bearer tokens that the
 * guarded FHIR endpoints check ({@link #accepts}), id_tokens signed RS256
 * with a key made at start, and per-client counters for the tests.
 * Thread safety: every map is concurrent; a client's registration is one
 * immutable object, and tokens, codes and refresh tokens point at the object
 * they were issued to, so re-registering a client id invalidates them at once.
 */
public final class AuthServer {
    /** A failed OAuth request: the HTTP status, the error code and a description for people (and tests). */
    public static final class OAuthError extends Exception {
        final int status;
        final String error;

        OAuthError(int status, String error, String description) {
            super(description);
            this.status = status;
            this.error = error;
        }

        static OAuthError request(String description) {
            return new OAuthError(400, "invalid_request", description);
        }

        static OAuthError client(String description) {
            return new OAuthError(401, "invalid_client", description);
        }

        static OAuthError grant(String description) {
            return new OAuthError(400, "invalid_grant", description);
        }

        static OAuthError scope(String description) {
            return new OAuthError(400, "invalid_scope", description);
        }

        Map<String, Object> json() {
            Map<String, Object> json = new LinkedHashMap<>();
            json.put("error", error);
            json.put("error_description", getMessage());
            return json;
        }
    }

    /** One registration; jtis holds the ids of the assertions it has sent; deadTokens: its tokens are refused. */
    record Client(String id, boolean isPublic, JWKSet keys, Set<String> scopes, long tokenLifetime,
            List<String> redirectUris, Set<String> jtis, boolean deadTokens) {}

    /** An access token; revoked is set by the test control. */
    static final class AccessToken {
        final Client client;
        final long expiresAt;
        volatile boolean revoked;

        AccessToken(Client client, long expiresAt) {
            this.client = client;
            this.expiresAt = expiresAt;
        }
    }

    record RefreshToken(Client client, List<String> scopes) {}

    record Code(Client client, String redirectUri, String challenge, List<String> scopes, String nonce,
            long issuedAt, AtomicBoolean used) {}

    static final class Stats {
        final AtomicLong tokenRequests = new AtomicLong();
        final AtomicLong fhirAccepted = new AtomicLong();
        final AtomicLong fhirRejected = new AtomicLong();
        // every access and refresh token issued, so that tests can look for them in what a client printed
        final List<String> issued = new java.util.concurrent.CopyOnWriteArrayList<>();
    }

    static final String ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
    static final String PATIENT = "smart-patient-1";
    static final String USER = "user-1";
    static final long MAX_ASSERTION_AHEAD_MS = 300_000;
    static final long SKEW_MS = 10_000;
    static final long CODE_LIFETIME_MS = 60_000;
    static final long ID_TOKEN_LIFETIME_S = 300;

    private final String base;
    private final RSAKey signingKey;
    private final SecureRandom random = new SecureRandom();
    private final Map<String, Client> clients = new ConcurrentHashMap<>();
    private final Map<String, AccessToken> accessTokens = new ConcurrentHashMap<>();
    private final Map<String, RefreshToken> refreshTokens = new ConcurrentHashMap<>();
    private final Map<String, Code> codes = new ConcurrentHashMap<>();
    private final Map<String, Stats> stats = new ConcurrentHashMap<>();
    private final Map<String, Map<String, Object>> lastAssertions = new ConcurrentHashMap<>();

    /** base: the server's origin, http://127.0.0.1:PORT. */
    public AuthServer(String base) throws JOSEException {
        this.base = base;
        this.signingKey = new RSAKeyGenerator(2048).keyUse(KeyUse.SIGNATURE).algorithm(JWSAlgorithm.RS256)
                .keyID(randomToken(12)).generate();
    }

    public String issuer() {
        return base + "/auth";
    }

    public String tokenEndpoint() {
        return base + "/auth/token";
    }

    public String authorizeEndpoint() {
        return base + "/auth/authorize";
    }

    /** The FHIR bases that may be named as aud at /auth/authorize, without their trailing slash. */
    private List<String> audiences() {
        return List.of(base + "/smart", base + "/smart-cs");
    }

    public Map<String, Object> smartConfiguration() {
        Map<String, Object> json = new LinkedHashMap<>();
        json.put("issuer", issuer());
        json.put("token_endpoint", tokenEndpoint());
        json.put("authorization_endpoint", authorizeEndpoint());
        json.put("jwks_uri", base + "/auth/jwks");
        json.put("grant_types_supported", List.of("authorization_code", "client_credentials", "refresh_token"));
        json.put("code_challenge_methods_supported", List.of("S256"));
        json.put("token_endpoint_auth_methods_supported", List.of("private_key_jwt", "none"));
        json.put("token_endpoint_auth_signing_alg_values_supported", List.of("RS384", "ES384"));
        json.put("scopes_supported", List.of("openid", "fhirUser", "launch/patient", "offline_access",
                "system/*.rs", "system/*.cruds", "patient/*.rs", "user/*.rs"));
        json.put("response_types_supported", List.of("code"));
        json.put("capabilities", List.of("launch-standalone", "client-public", "client-confidential-asymmetric",
                "context-standalone-patient", "permission-offline", "permission-patient", "sso-openid-connect"));
        return json;
    }

    public Map<String, Object> jwks() {
        return new JWKSet(signingKey.toPublicJWK()).toJSONObject(true);
    }

    // ---- registration and test controls

    /** Registers (or replaces) a client from its JSON description; its earlier tokens, codes and counts go. */
    public void register(Map<String, Object> json) throws OAuthError {
        String id = string(json, "client_id");
        if (id == null || id.isEmpty()) throw metadata("client_id missing");
        boolean isPublic = Boolean.TRUE.equals(json.get("public"));
        if (json.get("public") != null && !(json.get("public") instanceof Boolean))
            throw metadata("public must be true or false");
        JWKSet keys = new JWKSet();
        Object jwks = json.get("jwks");
        if (jwks != null) {
            if (!(jwks instanceof Map)) throw metadata("jwks must be a JWK Set");
            try {
                @SuppressWarnings("unchecked")
                Map<String, Object> set = (Map<String, Object>) jwks;
                keys = JWKSet.parse(set).toPublicJWKSet();
            } catch (ParseException e) {
                throw metadata("jwks: " + e.getMessage());
            }
            for (JWK key : keys.getKeys())
                if (key.getKeyID() == null) throw metadata("every key in jwks needs a kid");
        }
        if (!isPublic && keys.isEmpty()) throw metadata("a confidential client needs jwks");
        Set<String> scopes = new LinkedHashSet<>(splitScopes(string(json, "scope")));
        long lifetime = 300;
        Object lifetimeJson = json.get("token_lifetime");
        if (lifetimeJson != null) {
            if (!(lifetimeJson instanceof Number n) || n.longValue() < 0)
                throw metadata("token_lifetime must be a number of seconds");
            lifetime = n.longValue();
        }
        List<String> redirects = new ArrayList<>();
        Object redirectsJson = json.get("redirect_uris");
        if (redirectsJson != null) {
            if (!(redirectsJson instanceof List<?> list)) throw metadata("redirect_uris must be an array");
            for (Object uri : list) {
                if (!(uri instanceof String s)) throw metadata("redirect_uris must hold strings");
                redirects.add(s);
            }
        }
        boolean deadTokens = Boolean.TRUE.equals(json.get("dead_tokens"));
        Client client = new Client(id, isPublic, keys, Set.copyOf(scopes), lifetime, List.copyOf(redirects),
                ConcurrentHashMap.newKeySet(), deadTokens);
        clients.put(id, client);
        stats.put(id, new Stats());
        lastAssertions.remove(id);
        accessTokens.values().removeIf(t -> t.client.id().equals(id) && t.client != client);
        refreshTokens.values().removeIf(t -> t.client().id().equals(id) && t.client() != client);
        codes.values().removeIf(c -> c.client().id().equals(id) && c.client() != client);
    }

    private static OAuthError metadata(String description) {
        return new OAuthError(400, "invalid_client_metadata", description);
    }

    /** Revokes every access token of the client; returns how many were live. */
    public int revoke(String clientId) {
        int count = 0;
        long now = System.currentTimeMillis();
        for (AccessToken token : accessTokens.values()) {
            if (token.client.id().equals(clientId) && !token.revoked) {
                if (token.expiresAt > now) count++;
                token.revoked = true;
            }
        }
        return count;
    }

    public Map<String, Object> stats(String clientId) {
        Stats s = stats.getOrDefault(clientId, new Stats());
        Map<String, Object> json = new LinkedHashMap<>();
        json.put("token_requests", s.tokenRequests.get());
        json.put("fhir_accepted", s.fhirAccepted.get());
        json.put("fhir_rejected", s.fhirRejected.get());
        json.put("issued", List.copyOf(s.issued));
        return json;
    }

    /** The header and claims of the last client assertion whose iss was the client id, or null. */
    public Map<String, Object> lastAssertion(String clientId) {
        return lastAssertions.get(clientId);
    }

    private Stats statsOf(String clientId) {
        return stats.computeIfAbsent(clientId, k -> new Stats());
    }

    // ---- the guarded FHIR endpoints

    /**
     * Whether the Authorization header carries a live access token; counts
     * the request as accepted or rejected for the token's client (a request
     * with no token, or an unknown one, is counted for nobody).
     */
    public boolean accepts(String authorization) {
        String value = authorization == null ? "" : authorization.trim();
        if (value.length() < 7 || !value.regionMatches(true, 0, "Bearer ", 0, 7)) return false;
        AccessToken token = accessTokens.get(value.substring(7).trim());
        if (token == null) return false;
        boolean live = !token.revoked && token.expiresAt > System.currentTimeMillis()
                && clients.get(token.client.id()) == token.client;
        Stats s = statsOf(token.client.id());
        (live ? s.fhirAccepted : s.fhirRejected).incrementAndGet();
        return live;
    }

    // ---- /auth/authorize

    /**
     * The outcome of an authorization request: either a page to show (the
     * request cannot be sent back: unknown client or redirect_uri) or a
     * redirect, with a code or an error.
     */
    public record Authorization(int status, String page, String location) {}

    public Authorization authorize(Map<String, String> query) {
        String clientId = query.get("client_id");
        Client client = clientId == null ? null : clients.get(clientId);
        if (client == null) return new Authorization(400, "unknown client_id: " + clientId, null);
        String redirectUri = query.get("redirect_uri");
        if (redirectUri == null) return new Authorization(400, "redirect_uri missing", null);
        if (!redirectAllowed(client.redirectUris(), redirectUri))
            return new Authorization(400, "redirect_uri not registered for " + clientId + ": " + redirectUri, null);
        String state = query.get("state");
        Map<String, String> answer = new LinkedHashMap<>();
        try {
            if (!"code".equals(query.get("response_type")))
                throw new OAuthError(400, "unsupported_response_type", "response_type must be code");
            String challenge = query.get("code_challenge");
            if (!"S256".equals(query.get("code_challenge_method")))
                throw OAuthError.request("code_challenge_method must be S256");
            if (challenge == null || challenge.isEmpty()) throw OAuthError.request("code_challenge missing");
            String aud = query.get("aud");
            if (aud == null || !audiences().contains(aud.endsWith("/") ? aud.substring(0, aud.length() - 1) : aud))
                throw OAuthError.request("aud must be this server's guarded FHIR base, not " + aud);
            List<String> scopes = grantable(client, query.get("scope"));
            String code = randomToken(32);
            codes.put(code, new Code(client, redirectUri, challenge, scopes, query.get("nonce"),
                    System.currentTimeMillis(), new AtomicBoolean()));
            answer.put("code", code);
        } catch (OAuthError e) {
            answer.put("error", e.error);
            answer.put("error_description", e.getMessage());
        }
        if (state != null) answer.put("state", state);
        StringBuilder location = new StringBuilder(redirectUri);
        char separator = redirectUri.contains("?") ? '&' : '?';
        for (Map.Entry<String, String> e : answer.entrySet()) {
            location.append(separator).append(encode(e.getKey())).append('=').append(encode(e.getValue()));
            separator = '&';
        }
        return new Authorization(302, null, location.toString());
    }

    /**
     * A registered redirect URI is matched exactly, except that a loopback
     * one (http://127.0.0.1/path or http://[::1]/path) matches any port, as
     * a native app takes whatever port it can get.
     */
    static boolean redirectAllowed(List<String> registered, String given) {
        for (String uri : registered)
            if (uri.equals(given) || loopbackMatch(uri, given)) return true;
        return false;
    }

    private static boolean loopbackMatch(String registered, String given) {
        try {
            URI r = new URI(registered);
            URI g = new URI(given);
            if (!"http".equals(r.getScheme()) || !"http".equals(g.getScheme())) return false;
            String host = r.getHost();
            if (!("127.0.0.1".equals(host) || "[::1]".equals(host)) || !host.equals(g.getHost())) return false;
            return r.getRawUserInfo() == null && g.getRawUserInfo() == null && g.getRawFragment() == null
                    && Objects.equals(r.getRawPath(), g.getRawPath())
                    && Objects.equals(r.getRawQuery(), g.getRawQuery());
        } catch (URISyntaxException e) {
            return false;
        }
    }

    // ---- /auth/token

    /** Answers a token request (its form parameters); counts it for the client it names. */
    public Map<String, Object> token(Map<String, String> form) throws OAuthError {
        String counted = form.get("client_id");
        if (counted == null) counted = unverifiedIssuer(form.get("client_assertion"));
        if (counted != null) statsOf(counted).tokenRequests.incrementAndGet();
        String grantType = form.get("grant_type");
        if (grantType == null) throw OAuthError.request("grant_type missing");
        switch (grantType) {
            case "client_credentials":
                return clientCredentials(form);
            case "authorization_code":
                return authorizationCode(form);
            case "refresh_token":
                return refresh(form);
            default:
                throw new OAuthError(400, "unsupported_grant_type", "unsupported grant_type " + grantType);
        }
    }

    private Map<String, Object> clientCredentials(Map<String, String> form) throws OAuthError {
        Client client = authenticate(form);
        if (client.isPublic())
            throw new OAuthError(400, "unauthorized_client", "a public client may not use client_credentials");
        List<String> scopes = grantable(client, form.get("scope"));
        return issue(client, scopes);
    }

    private Map<String, Object> authorizationCode(Map<String, String> form) throws OAuthError {
        Client client = authenticate(form);
        String value = form.get("code");
        if (value == null) throw OAuthError.request("code missing");
        Code code = codes.get(value);
        if (code == null) throw OAuthError.grant("code unknown");
        if (code.used().get()) throw OAuthError.grant("code already used");
        if (System.currentTimeMillis() - code.issuedAt() > CODE_LIFETIME_MS) throw OAuthError.grant("code expired");
        if (code.client() != client) throw OAuthError.grant("code was issued to another client");
        if (!code.redirectUri().equals(form.get("redirect_uri")))
            throw OAuthError.grant("redirect_uri differs from the one the code was issued for");
        String verifier = form.get("code_verifier");
        if (verifier == null) throw OAuthError.grant("code_verifier missing");
        if (!s256(verifier).equals(code.challenge()))
            throw OAuthError.grant("code_verifier does not match the code_challenge");
        if (!code.used().compareAndSet(false, true)) throw OAuthError.grant("code already used");
        codes.values().removeIf(c -> System.currentTimeMillis() - c.issuedAt() > 10 * CODE_LIFETIME_MS);
        Map<String, Object> answer = issue(client, code.scopes());
        if (code.scopes().contains("offline_access")) {
            String refresh = randomToken(32);
            refreshTokens.put(refresh, new RefreshToken(client, code.scopes()));
            statsOf(client.id()).issued.add(refresh);
            answer.put("refresh_token", refresh);
        }
        addContext(answer, code.scopes());
        answer.put("need_patient_banner", true);
        if (code.scopes().contains("openid") && code.scopes().contains("fhirUser"))
            answer.put("id_token", idToken(client, code.nonce()));
        return answer;
    }

    private Map<String, Object> refresh(Map<String, String> form) throws OAuthError {
        Client client = authenticate(form);
        String value = form.get("refresh_token");
        if (value == null) throw OAuthError.request("refresh_token missing");
        RefreshToken refresh = refreshTokens.get(value);
        if (refresh == null) throw OAuthError.grant("refresh_token unknown");
        if (refresh.client() != client) throw OAuthError.grant("refresh_token was issued to another client");
        Map<String, Object> answer = issue(client, refresh.scopes());
        answer.put("refresh_token", value);
        addContext(answer, refresh.scopes());
        return answer;
    }

    private static void addContext(Map<String, Object> answer, List<String> scopes) {
        if (scopes.contains("launch/patient")) answer.put("patient", PATIENT);
    }

    private Map<String, Object> issue(Client client, List<String> scopes) {
        long now = System.currentTimeMillis();
        accessTokens.values().removeIf(t -> t.expiresAt < now - 3_600_000);
        String value = randomToken(32);
        AccessToken token = new AccessToken(client, now + client.tokenLifetime() * 1000);
        token.revoked = client.deadTokens();
        accessTokens.put(value, token);
        statsOf(client.id()).issued.add(value);
        Map<String, Object> answer = new LinkedHashMap<>();
        answer.put("access_token", value);
        answer.put("token_type", "bearer");
        answer.put("expires_in", client.tokenLifetime());
        answer.put("scope", String.join(" ", scopes));
        return answer;
    }

    private String idToken(Client client, String nonce) {
        long now = System.currentTimeMillis() / 1000 * 1000;
        JWTClaimsSet.Builder claims = new JWTClaimsSet.Builder()
                .issuer(issuer())
                .subject(USER)
                .audience(client.id())
                .issueTime(new Date(now))
                .expirationTime(new Date(now + ID_TOKEN_LIFETIME_S * 1000))
                .claim("fhirUser", base + "/smart/Practitioner/practitioner-1");
        if (nonce != null) claims.claim("nonce", nonce);
        SignedJWT jwt = new SignedJWT(
                new JWSHeader.Builder(JWSAlgorithm.RS256).keyID(signingKey.getKeyID()).type(JOSEObjectType.JWT).build(),
                claims.build());
        try {
            jwt.sign(new RSASSASigner(signingKey));
        } catch (JOSEException e) {
            throw new IllegalStateException("signing the id_token failed", e);
        }
        return jwt.serialize();
    }

    /** The requested scopes that the client may have, in the order asked; none of them is invalid_scope. */
    private static List<String> grantable(Client client, String requested) throws OAuthError {
        List<String> asked = splitScopes(requested);
        if (asked.isEmpty()) throw OAuthError.scope("no scope requested");
        List<String> granted = new ArrayList<>();
        for (String scope : asked)
            if (client.scopes().contains(scope) && !granted.contains(scope)) granted.add(scope);
        if (granted.isEmpty()) throw OAuthError.scope("none of the requested scopes is allowed for this client");
        return granted;
    }

    // ---- client authentication

    /**
     * The client of a token request: a public one by client_id alone, a
     * confidential one by its signed assertion (client_id, when given too,
     * must be the assertion's issuer).
     */
    private Client authenticate(Map<String, String> form) throws OAuthError {
        String clientId = form.get("client_id");
        String assertion = form.get("client_assertion");
        if (assertion == null) {
            if (clientId == null) throw OAuthError.client("client authentication missing: client_id or client_assertion");
            Client client = clients.get(clientId);
            if (client == null) throw OAuthError.client("unknown client " + clientId);
            if (!client.isPublic())
                throw OAuthError.client("a confidential client authenticates with a client_assertion");
            return client;
        }
        if (!ASSERTION_TYPE.equals(form.get("client_assertion_type")))
            throw OAuthError.client("client_assertion_type must be " + ASSERTION_TYPE);
        Client client = verifyAssertion(assertion);
        if (clientId != null && !clientId.equals(client.id()))
            throw OAuthError.client("client_id differs from the assertion's iss");
        return client;
    }

    private static String unverifiedIssuer(String assertion) {
        if (assertion == null) return null;
        try {
            return JWTParser.parse(assertion).getJWTClaimsSet().getIssuer();
        } catch (ParseException | RuntimeException e) {
            return null;
        }
    }

    private Client verifyAssertion(String assertion) throws OAuthError {
        JWT parsed;
        JWTClaimsSet claims;
        try {
            parsed = JWTParser.parse(assertion);
            claims = parsed.getJWTClaimsSet();
        } catch (ParseException e) {
            throw OAuthError.client("client_assertion is not a JWT: " + e.getMessage());
        }
        if (claims == null) throw OAuthError.client("unsupported alg: the client_assertion is encrypted");
        String issuer = claims.getIssuer();
        if (issuer != null) {
            // the claims as sent (numbers stay numbers, a one-element aud array stays an array)
            Map<String, Object> sent = ((JOSEObject) parsed).getPayload().toJSONObject();
            Map<String, Object> seen = new LinkedHashMap<>();
            seen.put("header", parsed.getHeader().toJSONObject());
            seen.put("claims", sent != null ? sent : claims.toJSONObject());
            lastAssertions.put(issuer, seen);
        }
        if (!(parsed instanceof SignedJWT jwt))
            throw OAuthError.client("unsupported alg " + parsed.getHeader().getAlgorithm() + ": RS384 or ES384 only");
        JWSAlgorithm alg = jwt.getHeader().getAlgorithm();
        if (!JWSAlgorithm.RS384.equals(alg) && !JWSAlgorithm.ES384.equals(alg))
            throw OAuthError.client("unsupported alg " + alg + ": RS384 or ES384 only");
        if (issuer == null) throw OAuthError.client("iss missing");
        if (!issuer.equals(claims.getSubject())) throw OAuthError.client("iss and sub must both be the client id");
        Client client = clients.get(issuer);
        if (client == null) throw OAuthError.client("unknown client: iss " + issuer);
        if (client.isPublic()) throw OAuthError.client("a public client has no keys to sign a client_assertion");
        String kid = jwt.getHeader().getKeyID();
        if (kid == null) throw OAuthError.client("kid missing from the assertion's header");
        JWK key = client.keys().getKeyByKeyId(kid);
        if (key == null) throw OAuthError.client("kid " + kid + " is not in the client's JWK Set");
        try {
            JWSVerifier verifier;
            if (JWSAlgorithm.RS384.equals(alg) && key instanceof RSAKey rsa) {
                verifier = new RSASSAVerifier(rsa);
            } else if (JWSAlgorithm.ES384.equals(alg) && key instanceof ECKey ec) {
                verifier = new ECDSAVerifier(ec);
            } else {
                throw OAuthError.client("signature: the key " + kid + " does not fit alg " + alg);
            }
            if (!jwt.verify(verifier)) throw OAuthError.client("signature invalid");
        } catch (JOSEException e) {
            throw OAuthError.client("signature could not be checked: " + e.getMessage());
        }
        List<String> audience = claims.getAudience();
        if (audience.size() != 1 || !tokenEndpoint().equals(audience.get(0)))
            throw OAuthError.client("aud must be " + tokenEndpoint() + ", not " + audience);
        Date exp = claims.getExpirationTime();
        long now = System.currentTimeMillis();
        if (exp == null) throw OAuthError.client("exp missing");
        if (exp.getTime() <= now) throw OAuthError.client("exp passed: the assertion has expired");
        if (exp.getTime() > now + MAX_ASSERTION_AHEAD_MS + SKEW_MS)
            throw OAuthError.client("exp more than 5 minutes ahead");
        Date nbf = claims.getNotBeforeTime();
        if (nbf != null && nbf.getTime() > now + SKEW_MS) throw OAuthError.client("nbf is in the future");
        String jti = claims.getJWTID();
        if (jti == null || jti.isEmpty()) throw OAuthError.client("jti missing");
        if (!client.jtis().add(jti)) throw OAuthError.client("jti " + jti + " was used before");
        return client;
    }

    // ---- helpers

    private String randomToken(int bytes) {
        byte[] b = new byte[bytes];
        random.nextBytes(b);
        return Base64.getUrlEncoder().withoutPadding().encodeToString(b);
    }

    static String s256(String verifier) {
        try {
            byte[] digest = MessageDigest.getInstance("SHA-256").digest(verifier.getBytes(StandardCharsets.US_ASCII));
            return Base64.getUrlEncoder().withoutPadding().encodeToString(digest);
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }

    private static List<String> splitScopes(String scope) {
        List<String> scopes = new ArrayList<>();
        if (scope != null)
            for (String s : scope.trim().split("\\s+"))
                if (!s.isEmpty()) scopes.add(s);
        return scopes;
    }

    private static String string(Map<String, Object> json, String name) throws OAuthError {
        Object value = json.get(name);
        if (value != null && !(value instanceof String)) throw metadata(name + " must be a string");
        return (String) value;
    }

    private static String encode(String value) {
        return java.net.URLEncoder.encode(value, StandardCharsets.UTF_8);
    }
}
