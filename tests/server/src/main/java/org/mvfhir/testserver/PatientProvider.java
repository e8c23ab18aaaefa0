package org.mvfhir.testserver;

import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.model.valueset.BundleTypeEnum;
import ca.uhn.fhir.rest.annotation.IdParam;
import ca.uhn.fhir.rest.annotation.Operation;
import ca.uhn.fhir.rest.api.server.IBundleProvider;
import ca.uhn.fhir.rest.server.SimpleBundleProvider;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.hl7.fhir.instance.model.api.IBaseResource;
import org.hl7.fhir.instance.model.api.IIdType;

/** Patients, with $everything: the Patient and the Observations whose subject it is. */
public final class PatientProvider extends VersionedProvider {
    public PatientProvider(FhirContext context, ResourceStore store) {
        super(context, store, "Patient");
    }

    @Operation(name = "$everything", idempotent = true, bundleType = BundleTypeEnum.SEARCHSET)
    public IBundleProvider everything(@IdParam IIdType id) {
        List<IBaseResource> found = new ArrayList<>();
        found.add(store.read("Patient", id.getIdPart()));
        found.addAll(store.search("Observation",
                Criteria.of(context, "Observation", Map.of("subject", List.of("Patient/" + id.getIdPart())))));
        return new SimpleBundleProvider(found);
    }
}
