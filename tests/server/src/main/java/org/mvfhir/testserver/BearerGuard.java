package org.mvfhir.testserver;

import ca.uhn.fhir.interceptor.api.Hook;
import ca.uhn.fhir.interceptor.api.Interceptor;
import ca.uhn.fhir.interceptor.api.Pointcut;
import ca.uhn.fhir.rest.api.RequestTypeEnum;
import ca.uhn.fhir.rest.api.server.RequestDetails;
import ca.uhn.fhir.rest.server.exceptions.UnclassifiedServerFailureException;
import org.hl7.fhir.instance.model.api.IBaseConformance;
import org.hl7.fhir.r4.model.CapabilityStatement;
import org.hl7.fhir.r4.model.CapabilityStatement.CapabilityStatementRestSecurityComponent;
import org.hl7.fhir.r4.model.Extension;
import org.hl7.fhir.r4.model.UriType;

/**
 * Guards an R4 RestfulServer with the {@link AuthServer}'s bearer tokens:
 * every request needs a live access token except GET metadata and the
 * .well-known paths (which the server answers 404 unless a servlet mapped on
 * them takes them first). A refused request is a 401 with
 * WWW-Authenticate: Bearer and an OperationOutcome. The CapabilityStatement
 * names the authorization server in rest.security (the oauth-uris extension
 * and the SMART-on-FHIR service), for clients that find it there.
 */
@Interceptor
public final class BearerGuard {
    static final String OAUTH_URIS = "http://fhir-registry.smarthealthit.org/StructureDefinition/oauth-uris";
    static final String SECURITY_SERVICES = "http://terminology.hl7.org/CodeSystem/restful-security-service";

    private final AuthServer auth;

    public BearerGuard(AuthServer auth) {
        this.auth = auth;
    }

    /*
     * Before the handler is chosen, so that an unknown type or operation is
     * refused like any other request. The exception is not an
     * AuthenticationException: RestfulServer writes those as plain text,
     * while this one goes through its usual handler, with an OperationOutcome
     * in the format the client asked for and the exception's headers.
     */
    @Hook(Pointcut.SERVER_INCOMING_REQUEST_PRE_HANDLER_SELECTED)
    public void guard(RequestDetails request) {
        if (open(request)) return;
        if (auth.accepts(request.getHeader("Authorization"))) return;
        UnclassifiedServerFailureException refused = new UnclassifiedServerFailureException(401,
                "a live bearer token from " + auth.tokenEndpoint() + " is needed");
        refused.addResponseHeader("WWW-Authenticate", "Bearer realm=\"smart\", error=\"invalid_token\"");
        throw refused;
    }

    private static boolean open(RequestDetails request) {
        String path = request.getRequestPath() == null ? "" : request.getRequestPath();
        if (path.startsWith(".well-known/")) return true;
        return request.getRequestType() == RequestTypeEnum.GET && path.equals("metadata");
    }

    @Hook(Pointcut.SERVER_CAPABILITY_STATEMENT_GENERATED)
    public void capabilities(IBaseConformance generated) {
        if (!(generated instanceof CapabilityStatement statement)) return;
        CapabilityStatementRestSecurityComponent security = statement.getRestFirstRep().getSecurity();
        if (security.getExtensionByUrl(OAUTH_URIS) != null) return;
        Extension uris = security.addExtension().setUrl(OAUTH_URIS);
        uris.addExtension("token", new UriType(auth.tokenEndpoint()));
        uris.addExtension("authorize", new UriType(auth.authorizeEndpoint()));
        security.addService().setText("SMART-on-FHIR").addCoding()
                .setSystem(SECURITY_SERVICES).setCode("SMART-on-FHIR").setDisplay("SMART-on-FHIR");
        security.setDescription("OAuth 2.0 bearer tokens from " + auth.issuer());
    }
}
