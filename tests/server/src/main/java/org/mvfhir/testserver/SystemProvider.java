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
import ca.uhn.fhir.rest.server.exceptions.ResourceNotFoundException;
import ca.uhn.fhir.util.FhirTerser;
import ca.uhn.fhir.util.OperationOutcomeUtil;
import java.util.ArrayList;
import java.util.Date;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import org.hl7.fhir.instance.model.api.IBase;
import org.hl7.fhir.instance.model.api.IBaseBundle;
import org.hl7.fhir.instance.model.api.IBaseOperationOutcome;
import org.hl7.fhir.instance.model.api.IBaseReference;
import org.hl7.fhir.instance.model.api.IBaseResource;

/**
 * System-level interactions: transaction (all entries or none; creates get
 * their ids first so that urn:uuid references between entries resolve;
 * ifNoneExist and ifMatch honoured), batch (each entry on its own, failures
 * reported in its response), and system history. Bundles are read and built
 * by path through the context, so this serves any FHIR version. An entry of
 * a type the server does not keep is a 404, as a request of that type would
 * be (a transaction fails whole). Thread
 * safety: all state is in the store; a transaction holds the store's lock
 * throughout.
 */
public final class SystemProvider {
    /** One entry of a transaction or batch: its request and resource (null when it has none). */
    private record Entry(String method, String url, String fullUrl, String ifNoneExist, String ifMatch,
            IBaseResource resource) {}

    /**
     * What an entry did: its status, the version it wrote (for location and
     * ETag), the resource it read, and the problem when it failed; all but
     * the status may be null.
     */
    private record Answer(String status, IBaseResource written, IBaseResource read, IBaseOperationOutcome outcome) {
        static Answer status(String status) {
            return new Answer(status, null, null, null);
        }

        static Answer wrote(String status, IBaseResource written) {
            return new Answer(status, written, null, null);
        }
    }

    private final FhirContext context;
    private final FhirTerser terser;
    private final ResourceStore store;
    private final Set<String> servedTypes;

    public SystemProvider(FhirContext context, ResourceStore store, Set<String> servedTypes) {
        this.context = context;
        this.terser = context.newTerser();
        this.store = store;
        this.servedTypes = servedTypes;
    }

    @Transaction
    public IBaseBundle transaction(@TransactionParam IBaseBundle bundle) {
        String type = terser.getSinglePrimitiveValueOrNull(bundle, "type");
        List<Entry> entries = entries(bundle);
        if ("batch".equals(type)) return batch(entries);
        if (!"transaction".equals(type))
            throw new InvalidRequestException("a Bundle of type transaction or batch is expected");
        return store.atomically(() -> {
            Map<String, String> resolved = new HashMap<>();
            List<String> reserved = new ArrayList<>();
            for (Entry entry : entries)
                reserved.add("POST".equals(entry.method()) ? reserve(entry, resolved) : null);
            for (Entry entry : entries)
                if (entry.resource() != null) resolveReferences(entry.resource(), resolved);
            IBaseBundle response = newBundle("transaction-response");
            for (int i = 0; i < entries.size(); ++i) addAnswer(response, perform(entries.get(i), reserved.get(i)));
            return response;
        });
    }

    @History
    public IBundleProvider systemHistory(@Since Date since, @Offset Integer offset, @Count Integer count) {
        return VersionedProvider.versions(store.history(null, null, since), offset, count);
    }

    private IBaseBundle batch(List<Entry> entries) {
        IBaseBundle response = newBundle("batch-response");
        for (Entry entry : entries) {
            Answer answer;
            try {
                answer = store.atomically(() -> perform(entry, null));
            } catch (BaseServerResponseException e) {
                IBaseOperationOutcome outcome = OperationOutcomeUtil.newInstance(context);
                OperationOutcomeUtil.addIssue(context, outcome, "error", e.getMessage(), null, "processing");
                answer = new Answer(Integer.toString(e.getStatusCode()), null, null, outcome);
            }
            addAnswer(response, answer);
        }
        return response;
    }

    private List<Entry> entries(IBaseBundle bundle) {
        List<Entry> entries = new ArrayList<>();
        for (IBase entry : terser.getValues(bundle, "Bundle.entry"))
            entries.add(new Entry(terser.getSinglePrimitiveValueOrNull(entry, "request.method"),
                    terser.getSinglePrimitiveValueOrNull(entry, "request.url"),
                    terser.getSinglePrimitiveValueOrNull(entry, "fullUrl"),
                    terser.getSinglePrimitiveValueOrNull(entry, "request.ifNoneExist"),
                    terser.getSinglePrimitiveValueOrNull(entry, "request.ifMatch"),
                    terser.getSingleValueOrNull(entry, "resource", IBaseResource.class)));
        return entries;
    }

    // A create's id before anything is stored: a new one, or the one
    // resource its ifNoneExist matches ("=" and its id: nothing to create).
    private String reserve(Entry entry, Map<String, String> resolved) {
        String type = served(resourceOf(entry).fhirType());
        String id = store.newId();
        if (entry.ifNoneExist() != null) {
            List<IBaseResource> matches = matching(type, entry.ifNoneExist());
            if (matches.size() > 1) throw new PreconditionFailedException(matches.size() + " resources match");
            if (matches.size() == 1) id = "=" + matches.get(0).getIdElement().getIdPart();
        }
        if (entry.fullUrl() != null) resolved.put(entry.fullUrl(), type + "/" + id.replace("=", ""));
        return id;
    }

    private void resolveReferences(IBaseResource resource, Map<String, String> resolved) {
        for (IBaseReference reference : terser.getAllPopulatedChildElementsOfType(resource, IBaseReference.class)) {
            String target = terser.getSinglePrimitiveValueOrNull(reference, "reference");
            if (resolved.containsKey(target)) reference.setReference(resolved.get(target));
        }
    }

    private Answer perform(Entry entry, String reservedId) {
        String url = entry.url() == null ? "" : entry.url();
        String[] path = url.split("\\?")[0].split("/");
        String type = served(path[0]);
        String method = entry.method() == null ? "" : entry.method();
        switch (method) {
            case "POST": {
                if (reservedId != null && reservedId.startsWith("="))
                    return Answer.wrote("200 OK", store.read(type, reservedId.substring(1)));
                if (reservedId == null && entry.ifNoneExist() != null) {
                    List<IBaseResource> matches = matching(type, entry.ifNoneExist());
                    if (matches.size() > 1) throw new PreconditionFailedException(matches.size() + " resources match");
                    if (matches.size() == 1) return Answer.wrote("200 OK", matches.get(0));
                }
                String id = reservedId != null ? reservedId : store.newId();
                return Answer.wrote("201 Created", store.createWithId(resourceOf(entry), id));
            }
            case "PUT": {
                String version = entry.ifMatch() != null ? entry.ifMatch().replaceAll("^W/|\"", "") : null;
                String id = path.length > 1 ? path[1] : conditionalTarget(type, url);
                boolean existed = store.exists(type, id);
                IBaseResource written = store.update(type, id, resourceOf(entry), version);
                return Answer.wrote(existed ? "200 OK" : "201 Created", written);
            }
            case "DELETE":
                store.delete(type, idOf(path, url));
                return Answer.status("204 No Content");
            case "GET":
                return new Answer("200 OK", null, store.read(type, idOf(path, url)), null);
            default:
                throw new InvalidRequestException("unsupported method in an entry: " + entry.method());
        }
    }

    private String served(String type) {
        if (!servedTypes.contains(type))
            throw new ResourceNotFoundException("Unknown resource type '" + type + "' - this server keeps " + servedTypes);
        return type;
    }

    private static IBaseResource resourceOf(Entry entry) {
        if (entry.resource() == null)
            throw new InvalidRequestException("the entry " + entry.method() + " " + entry.url() + " has no resource");
        return entry.resource();
    }

    private static String idOf(String[] path, String url) {
        if (path.length < 2) throw new InvalidRequestException("the entry's url " + url + " names no resource");
        return path[1];
    }

    private String conditionalTarget(String type, String url) {
        List<IBaseResource> matches = matching(type, url);
        if (matches.size() > 1) throw new PreconditionFailedException(matches.size() + " resources match " + url);
        return matches.isEmpty() ? store.newId() : matches.get(0).getIdElement().getIdPart();
    }

    private List<IBaseResource> matching(String type, String query) {
        return store.search(type, Criteria.of(context, type, Criteria.parseQuery(query)));
    }

    private IBaseBundle newBundle(String type) {
        IBaseBundle bundle = (IBaseBundle) context.getResourceDefinition("Bundle").newInstance();
        terser.setElement(bundle, "type", type);
        return bundle;
    }

    private void addAnswer(IBaseBundle bundle, Answer answer) {
        IBase entry = terser.addElement(bundle, "entry");
        if (answer.read() != null) setChild(entry, "resource", answer.read());
        IBase response = terser.addElement(entry, "response");
        terser.setElement(response, "status", answer.status());
        if (answer.written() != null) {
            IBaseResource written = answer.written();
            String version = written.getMeta().getVersionId();
            terser.setElement(response, "location",
                    written.fhirType() + "/" + written.getIdElement().getIdPart() + "/_history/" + version);
            terser.setElement(response, "etag", "W/\"" + version + "\"");
        }
        if (answer.outcome() != null) setChild(response, "outcome", answer.outcome());
    }

    private void setChild(IBase parent, String name, IBase value) {
        context.getElementDefinition(parent.getClass()).getChildByName(name).getMutator().setValue(parent, value);
    }
}
