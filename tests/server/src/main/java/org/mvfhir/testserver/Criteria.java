package org.mvfhir.testserver;

import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.rest.server.exceptions.InvalidRequestException;
import ca.uhn.fhir.util.FhirTerser;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.text.Normalizer;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.function.Predicate;
import org.hl7.fhir.instance.model.api.IBase;
import org.hl7.fhir.instance.model.api.IBaseResource;
import org.hl7.fhir.instance.model.api.IPrimitiveType;

/**
 * The search parameters the server knows, as filters: _id; identifier
 * ([system|]value); family for Patients (starts with, ignoring case and
 * accents); subject and patient for Observations (a reference or an id).
 * Any other parameter is refused (400), so a condition is never silently
 * ignored; parameters about the answer (_count, _format, ...) are left to
 * the server. The elements are found by path through the context, so the
 * filters work for any FHIR version. Stateless: safe on any thread.
 */
public final class Criteria {
    /** Parameters about the answer, not the resources: the server handles them. */
    private static final Set<String> RESULT_PARAMETERS =
            Set.of("_count", "_format", "_pretty", "_summary", "_elements", "_getpages", "_getpagesoffset");

    private Criteria() {}

    /** The parameters of a conditional URL ("Patient?identifier=a|b" or "identifier=a|b"), decoded. */
    public static Map<String, List<String>> parseQuery(String url) {
        Map<String, List<String>> params = new LinkedHashMap<>();
        String query = url.contains("?") ? url.substring(url.indexOf('?') + 1) : url;
        for (String pair : query.split("&")) {
            if (pair.isEmpty()) continue;
            int equals = pair.indexOf('=');
            String name = decode(equals < 0 ? pair : pair.substring(0, equals));
            String value = equals < 0 ? "" : decode(pair.substring(equals + 1));
            params.computeIfAbsent(name, n -> new ArrayList<>()).add(value);
        }
        return params;
    }

    /** A filter accepting the resources of the type that every parameter matches. */
    public static Predicate<IBaseResource> of(FhirContext context, String type, Map<String, List<String>> params) {
        Predicate<IBaseResource> all = r -> true;
        for (Map.Entry<String, List<String>> param : params.entrySet())
            if (!RESULT_PARAMETERS.contains(param.getKey()))
                for (String value : param.getValue()) all = all.and(one(context, type, param.getKey(), value));
        return all;
    }

    private static Predicate<IBaseResource> one(FhirContext context, String type, String name, String value) {
        FhirTerser terser = context.newTerser();
        switch (name) {
            case "_id":
                return r -> r.getIdElement().getIdPart().equals(value);
            case "identifier":
                return r -> terser.getValues(r, type + ".identifier").stream()
                        .anyMatch(identifier -> tokenMatches(terser, identifier, value));
            case "family":
                if (type.equals("Patient"))
                    return r -> terser.getValues(r, "Patient.name.family", IPrimitiveType.class).stream()
                            .map(IPrimitiveType::getValueAsString)
                            .anyMatch(family -> family != null && normalized(family).startsWith(normalized(value)));
                break;
            case "subject":
            case "patient":
                if (type.equals("Observation")) {
                    String wanted = value.contains("/") ? value : "Patient/" + value;
                    return r -> wanted.equals(terser.getSinglePrimitiveValueOrNull(r, "Observation.subject.reference"));
                }
                break;
            default:
                break;
        }
        throw new InvalidRequestException("unknown search parameter \"" + name + "\" for " + type);
    }

    private static boolean tokenMatches(FhirTerser terser, IBase identifier, String token) {
        String value = terser.getSinglePrimitiveValueOrNull(identifier, "value");
        int bar = token.indexOf('|');
        if (bar < 0) return token.equals(value);
        String system = token.substring(0, bar);
        return (system.isEmpty() || system.equals(terser.getSinglePrimitiveValueOrNull(identifier, "system")))
                && token.substring(bar + 1).equals(value);
    }

    private static String normalized(String text) {
        String decomposed = Normalizer.normalize(text, Normalizer.Form.NFD);
        return decomposed.replaceAll("\\p{M}", "").toLowerCase(Locale.ROOT);
    }

    private static String decode(String text) {
        return URLDecoder.decode(text, StandardCharsets.UTF_8);
    }
}
