package org.mvfhir.testserver;

import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.rest.annotation.RequiredParam;
import ca.uhn.fhir.rest.annotation.Search;
import ca.uhn.fhir.rest.api.server.RequestDetails;
import ca.uhn.fhir.rest.param.StringParam;
import ca.uhn.fhir.rest.server.provider.HashMapResourceProvider;
import java.text.Normalizer;
import java.util.List;
import java.util.Locale;
import java.util.stream.Collectors;
import org.hl7.fhir.dstu3.model.HumanName;
import org.hl7.fhir.dstu3.model.Patient;

/** The stock in-memory Patient store, plus a search by family name. */
public final class PatientProvider extends HashMapResourceProvider<Patient> {
    public PatientProvider(FhirContext context) {
        super(context, Patient.class);
    }

    /** FHIR string search: a family name that starts with the value, ignoring case and accents. */
    @Search
    public List<Patient> searchByFamily(
            @RequiredParam(name = Patient.SP_FAMILY) StringParam family, RequestDetails request) {
        String wanted = normalized(family.getValue());
        return searchAll(request).getAllResources().stream()
                .map(resource -> (Patient) resource)
                .filter(patient -> patient.getName().stream()
                        .map(HumanName::getFamily)
                        .anyMatch(name -> name != null && normalized(name).startsWith(wanted)))
                .collect(Collectors.toList());
    }

    private static String normalized(String text) {
        String decomposed = Normalizer.normalize(text, Normalizer.Form.NFD);
        return decomposed.replaceAll("\\p{M}", "").toLowerCase(Locale.ROOT);
    }
}
