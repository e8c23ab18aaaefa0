package org.mvfhir.testserver;

import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.rest.annotation.Count;
import ca.uhn.fhir.rest.annotation.History;
import ca.uhn.fhir.rest.annotation.Offset;
import ca.uhn.fhir.rest.annotation.Since;
import ca.uhn.fhir.rest.annotation.Transaction;
import ca.uhn.fhir.rest.annotation.TransactionParam;
import ca.uhn.fhir.rest.api.server.IBundleProvider;
import ca.uhn.fhir.rest.server.exceptions.BaseServerResponseException;
import ca.uhn.fhir.rest.server.exceptions.InvalidRequestException;
import ca.uhn.fhir.rest.server.exceptions.PreconditionFailedException;
import java.util.Date;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.hl7.fhir.dstu3.model.Bundle;
import org.hl7.fhir.dstu3.model.Bundle.BundleEntryComponent;
import org.hl7.fhir.dstu3.model.Bundle.BundleEntryResponseComponent;
import org.hl7.fhir.dstu3.model.Bundle.HTTPVerb;
import org.hl7.fhir.dstu3.model.OperationOutcome;
import org.hl7.fhir.dstu3.model.Reference;
import org.hl7.fhir.dstu3.model.Resource;

/**
 * System-level interactions: transaction (all entries or none; creates get
 * their ids first so that urn:uuid references between entries resolve;
 * ifNoneExist and ifMatch honoured), batch (each entry on its own, failures
 * reported in its response), and system history. Thread safety: all state is
 * in the store; a transaction holds the store's lock throughout.
 */
public final class SystemProvider {
    private final FhirContext context;
    private final ResourceStore store;

    public SystemProvider(FhirContext context, ResourceStore store) {
        this.context = context;
        this.store = store;
    }

    @Transaction
    public Bundle transaction(@TransactionParam Bundle bundle) {
        if (bundle.getType() == Bundle.BundleType.BATCH) return batch(bundle);
        if (bundle.getType() != Bundle.BundleType.TRANSACTION)
            throw new InvalidRequestException("a Bundle of type transaction or batch is expected");
        return store.atomically(() -> {
            Map<String, String> resolved = new HashMap<>();
            Map<BundleEntryComponent, String> reserved = new HashMap<>();
            for (BundleEntryComponent entry : bundle.getEntry())
                if (entry.getRequest().getMethod() == HTTPVerb.POST) reserve(entry, resolved, reserved);
            for (BundleEntryComponent entry : bundle.getEntry())
                if (entry.hasResource()) resolveReferences(entry.getResource(), resolved);
            Bundle response = new Bundle().setType(Bundle.BundleType.TRANSACTIONRESPONSE);
            for (BundleEntryComponent entry : bundle.getEntry())
                response.addEntry().setResponse(perform(entry, reserved.get(entry)));
            return response;
        });
    }

    @History
    public IBundleProvider systemHistory(@Since Date since, @Offset Integer offset, @Count Integer count) {
        return VersionedProvider.versions(store.history(null, null, since), offset, count);
    }

    private Bundle batch(Bundle bundle) {
        Bundle response = new Bundle().setType(Bundle.BundleType.BATCHRESPONSE);
        for (BundleEntryComponent entry : bundle.getEntry()) {
            BundleEntryResponseComponent answer;
            try {
                answer = store.atomically(() -> perform(entry, null));
            } catch (BaseServerResponseException e) {
                OperationOutcome outcome = new OperationOutcome();
                outcome.addIssue().setSeverity(OperationOutcome.IssueSeverity.ERROR)
                        .setCode(OperationOutcome.IssueType.PROCESSING).setDiagnostics(e.getMessage());
                answer = new BundleEntryResponseComponent().setStatus(e.getStatusCode() + "").setOutcome(outcome);
            }
            response.addEntry().setResponse(answer);
        }
        return response;
    }

    // A create's id before anything is stored: a new one, or the one
    // resource its ifNoneExist matches ("" reserved: nothing to create).
    private void reserve(BundleEntryComponent entry, Map<String, String> resolved,
            Map<BundleEntryComponent, String> reserved) {
        String type = entry.getResource().fhirType();
        String id = store.newId();
        if (entry.getRequest().hasIfNoneExist()) {
            List<Resource> matches = matching(type, entry.getRequest().getIfNoneExist());
            if (matches.size() > 1) throw new PreconditionFailedException(matches.size() + " resources match");
            if (matches.size() == 1) id = "=" + matches.get(0).getIdElement().getIdPart();
        }
        reserved.put(entry, id);
        if (entry.hasFullUrl()) resolved.put(entry.getFullUrl(), type + "/" + id.replace("=", ""));
    }

    private void resolveReferences(Resource resource, Map<String, String> resolved) {
        for (Reference reference : context.newTerser().getAllPopulatedChildElementsOfType(resource, Reference.class))
            if (resolved.containsKey(reference.getReference()))
                reference.setReference(resolved.get(reference.getReference()));
    }

    private BundleEntryResponseComponent perform(BundleEntryComponent entry, String reservedId) {
        Bundle.BundleEntryRequestComponent request = entry.getRequest();
        String url = request.getUrl();
        String[] path = url.split("\\?")[0].split("/");
        String type = path[0];
        switch (request.getMethod()) {
            case POST: {
                if (reservedId != null && reservedId.startsWith("="))
                    return answer("200 OK", store.read(type, reservedId.substring(1)));
                if (reservedId == null && request.hasIfNoneExist()) {
                    List<Resource> matches = matching(type, request.getIfNoneExist());
                    if (matches.size() > 1) throw new PreconditionFailedException(matches.size() + " resources match");
                    if (matches.size() == 1) return answer("200 OK", matches.get(0));
                }
                String id = reservedId != null ? reservedId : store.newId();
                return answer("201 Created", store.createWithId(entry.getResource(), id));
            }
            case PUT: {
                String version = request.hasIfMatch() ? request.getIfMatch().replaceAll("^W/|\"", "") : null;
                String id = path.length > 1 ? path[1] : conditionalTarget(type, url);
                boolean existed = store.exists(type, id);
                return answer(existed ? "200 OK" : "201 Created", store.update(type, id, entry.getResource(), version));
            }
            case DELETE:
                store.delete(type, path[1]);
                return new BundleEntryResponseComponent().setStatus("204 No Content");
            case GET: {
                BundleEntryResponseComponent answer = new BundleEntryResponseComponent().setStatus("200 OK");
                entry.setResource(store.read(type, path[1]));
                return answer;
            }
            default:
                throw new InvalidRequestException("unsupported method in an entry: " + request.getMethod());
        }
    }

    private String conditionalTarget(String type, String url) {
        List<Resource> matches = matching(type, url);
        if (matches.size() > 1) throw new PreconditionFailedException(matches.size() + " resources match " + url);
        return matches.isEmpty() ? store.newId() : matches.get(0).getIdElement().getIdPart();
    }

    private List<Resource> matching(String type, String query) {
        return store.search(type, Criteria.of(context, type, Criteria.parseQuery(query)));
    }

    private static BundleEntryResponseComponent answer(String status, Resource stored) {
        String version = stored.getMeta().getVersionId();
        return new BundleEntryResponseComponent().setStatus(status)
                .setLocation(stored.fhirType() + "/" + stored.getIdElement().getIdPart() + "/_history/" + version)
                .setEtag("W/\"" + version + "\"");
    }
}
