package org.mvfhir.testserver;

import ca.uhn.fhir.context.BaseRuntimeChildDefinition;
import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.parser.DataFormatException;
import ca.uhn.fhir.parser.IParser;
import ca.uhn.fhir.parser.StrictErrorHandler;
import ca.uhn.fhir.rest.annotation.ConditionalUrlParam;
import ca.uhn.fhir.rest.annotation.Count;
import ca.uhn.fhir.rest.annotation.Create;
import ca.uhn.fhir.rest.annotation.Delete;
import ca.uhn.fhir.rest.annotation.History;
import ca.uhn.fhir.rest.annotation.IdParam;
import ca.uhn.fhir.rest.annotation.Offset;
import ca.uhn.fhir.rest.annotation.Patch;
import ca.uhn.fhir.rest.annotation.Read;
import ca.uhn.fhir.rest.annotation.ResourceParam;
import ca.uhn.fhir.rest.annotation.Search;
import ca.uhn.fhir.rest.annotation.Since;
import ca.uhn.fhir.rest.annotation.Update;
import ca.uhn.fhir.rest.annotation.Validate;
import ca.uhn.fhir.rest.api.EncodingEnum;
import ca.uhn.fhir.rest.api.MethodOutcome;
import ca.uhn.fhir.rest.api.PatchTypeEnum;
import ca.uhn.fhir.rest.api.server.IBundleProvider;
import ca.uhn.fhir.rest.api.server.RequestDetails;
import ca.uhn.fhir.rest.server.IResourceProvider;
import ca.uhn.fhir.rest.server.SimpleBundleProvider;
import ca.uhn.fhir.rest.server.exceptions.InvalidRequestException;
import ca.uhn.fhir.rest.server.exceptions.PreconditionFailedException;
import ca.uhn.fhir.rest.server.exceptions.UnprocessableEntityException;
import ca.uhn.fhir.util.OperationOutcomeUtil;
import com.fasterxml.jackson.databind.ObjectMapper;
import java.util.ArrayList;
import java.util.Date;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.hl7.fhir.instance.model.api.IBase;
import org.hl7.fhir.instance.model.api.IBaseOperationOutcome;
import org.hl7.fhir.instance.model.api.IBaseResource;
import org.hl7.fhir.instance.model.api.IIdType;

/**
 * The REST interactions on one resource type over the shared store: create
 * (conditional with If-None-Exist), read, vread, update (conditional by URL,
 * versioned with If-Match: 412 on a stale version), delete (conditional),
 * instance and type history with _since, search with the parameters of
 * {@link Criteria}, JSON Patch, and $validate (the resource read strictly:
 * unknown elements, bad values and missing mandatory elements are errors).
 * Paging and _count are the server's (a paging provider). The type is named
 * and its class taken from the context, so one provider serves any FHIR
 * version. Thread safety: all state is in the store.
 */
public class VersionedProvider implements IResourceProvider {
    protected final FhirContext context;
    protected final ResourceStore store;
    private final Class<? extends IBaseResource> type;
    protected final String typeName;

    public VersionedProvider(FhirContext context, ResourceStore store, String typeName) {
        this.context = context;
        this.store = store;
        this.type = context.getResourceDefinition(typeName).getImplementingClass();
        this.typeName = typeName;
    }

    @Override
    public Class<? extends IBaseResource> getResourceType() {
        return type;
    }

    @Create
    public MethodOutcome create(@ResourceParam IBaseResource resource, @ConditionalUrlParam String conditional) {
        return store.atomically(() -> {
            if (conditional != null) {
                List<IBaseResource> matches = matching(conditional);
                if (matches.size() > 1)
                    throw new PreconditionFailedException(matches.size() + " resources match " + conditional);
                if (matches.size() == 1) return outcome(matches.get(0), false);
            }
            return outcome(store.create(resource), true);
        });
    }

    @Read(version = true)
    public IBaseResource read(@IdParam IIdType id) {
        return id.hasVersionIdPart() ? store.vread(typeName, id.getIdPart(), id.getVersionIdPart())
                : store.read(typeName, id.getIdPart());
    }

    @Update
    public MethodOutcome update(@IdParam IIdType id, @ResourceParam IBaseResource resource,
            @ConditionalUrlParam String conditional) {
        return store.atomically(() -> {
            String target;
            String version = null;
            if (conditional != null) {
                List<IBaseResource> matches = matching(conditional);
                if (matches.size() > 1)
                    throw new PreconditionFailedException(matches.size() + " resources match " + conditional);
                target = matches.isEmpty() ? store.newId() : matches.get(0).getIdElement().getIdPart();
            } else {
                target = id.getIdPart();
                version = id.getVersionIdPart();
                IIdType own = resource.getIdElement();
                if (own != null && !own.isEmpty() && !target.equals(own.getIdPart()))
                    throw new InvalidRequestException("the resource's id is not the id of the URL");
            }
            boolean existed = store.exists(typeName, target);
            return outcome(store.update(typeName, target, resource, version), !existed);
        });
    }

    @Delete
    public MethodOutcome delete(@IdParam IIdType id, @ConditionalUrlParam String conditional) {
        return store.atomically(() -> {
            if (conditional != null) {
                for (IBaseResource match : matching(conditional))
                    store.delete(typeName, match.getIdElement().getIdPart());
            } else {
                store.delete(typeName, id.getIdPart());
            }
            return new MethodOutcome();
        });
    }

    // HAPI pages history by _offset and leaves the slicing to the method.
    @History
    public IBundleProvider instanceHistory(@IdParam IIdType id, @Since Date since, @Offset Integer offset,
            @Count Integer count) {
        return versions(store.history(typeName, id.getIdPart(), since), offset, count);
    }

    @History
    public IBundleProvider typeHistory(@Since Date since, @Offset Integer offset, @Count Integer count) {
        return versions(store.history(typeName, null, since), offset, count);
    }

    @Search(allowUnknownParams = true)
    public IBundleProvider search(RequestDetails request) {
        Map<String, List<String>> filters = new LinkedHashMap<>();
        request.getParameters().forEach((name, values) -> filters.put(name, List.of(values)));
        return new SimpleBundleProvider(new ArrayList<>(store.search(typeName, Criteria.of(context, typeName, filters))));
    }

    @Patch
    public MethodOutcome patch(@IdParam IIdType id, PatchTypeEnum patchType, @ResourceParam String body,
            RequestDetails request) {
        if (patchType != PatchTypeEnum.JSON_PATCH)
            throw new UnprocessableEntityException("only JSON Patch is supported");
        return store.atomically(() -> {
            IBaseResource current = store.read(typeName, id.getIdPart());
            String ifMatch = request.getHeader("If-Match");
            String version = ifMatch == null ? null : ifMatch.replaceAll("^W/|\"", "");
            try {
                ObjectMapper mapper = new ObjectMapper();
                String patched = mapper.writeValueAsString(JsonPatch.apply(
                        mapper.readTree(context.newJsonParser().encodeResourceToString(current)), mapper.readTree(body)));
                IBaseResource resource = strictParser(EncodingEnum.JSON).parseResource(patched);
                return outcome(store.update(typeName, id.getIdPart(), resource, version), false);
            } catch (java.io.IOException | DataFormatException e) {
                throw new UnprocessableEntityException("the patched resource does not read: " + e.getMessage());
            }
        });
    }

    @Validate
    public MethodOutcome validate(@ResourceParam String body, @ResourceParam EncodingEnum encoding) {
        IBaseOperationOutcome outcome = OperationOutcomeUtil.newInstance(context);
        try {
            IBaseResource resource = strictParser(encoding).parseResource(body);
            for (BaseRuntimeChildDefinition child : context.getResourceDefinition(resource).getChildren())
                if (child.getMin() > 0 && child.getAccessor().getValues(resource).isEmpty()) {
                    String path = typeName + "." + child.getElementName();
                    IBase issue = OperationOutcomeUtil.addIssue(context, outcome, "error", path + " is mandatory",
                            null, "required");
                    context.newTerser().addElement(issue, "expression", path);
                }
        } catch (DataFormatException e) {
            OperationOutcomeUtil.addIssue(context, outcome, "error", e.getMessage(), null, "structure");
        }
        if (!OperationOutcomeUtil.hasIssues(context, outcome))
            OperationOutcomeUtil.addIssue(context, outcome, "information", "no issues", null, "informational");
        MethodOutcome result = new MethodOutcome();
        result.setOperationOutcome(outcome);
        return result;
    }

    private IParser strictParser(EncodingEnum encoding) {
        IParser parser = encoding == EncodingEnum.XML ? context.newXmlParser() : context.newJsonParser();
        return parser.setParserErrorHandler(new StrictErrorHandler());
    }

    private List<IBaseResource> matching(String conditional) {
        return store.search(typeName, Criteria.of(context, typeName, Criteria.parseQuery(conditional)));
    }

    private static MethodOutcome outcome(IBaseResource resource, boolean created) {
        MethodOutcome outcome = new MethodOutcome(resource.getIdElement(), created);
        outcome.setResource(resource);
        return outcome;
    }

    /** The page of stored versions (deletes have no resource to show) that offset and count ask for. */
    static IBundleProvider versions(List<ResourceStore.Version> versions, Integer offset, Integer count) {
        List<IBaseResource> resources = new ArrayList<>();
        for (ResourceStore.Version v : versions)
            if (v.resource() != null) resources.add(v.resource());
        int from = offset == null ? 0 : Math.min(Math.max(offset, 0), resources.size());
        int to = count == null ? resources.size() : Math.min(from + Math.max(count, 0), resources.size());
        SimpleBundleProvider page = new SimpleBundleProvider(new ArrayList<>(resources.subList(from, to)));
        page.setSize(resources.size());
        page.setCurrentPageOffset(from);
        page.setCurrentPageSize(count);
        return page;
    }
}
