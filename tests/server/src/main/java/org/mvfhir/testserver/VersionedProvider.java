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
import com.fasterxml.jackson.databind.ObjectMapper;
import java.util.ArrayList;
import java.util.Date;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.hl7.fhir.dstu3.model.IdType;
import org.hl7.fhir.dstu3.model.OperationOutcome;
import org.hl7.fhir.dstu3.model.Resource;
import org.hl7.fhir.instance.model.api.IBaseResource;

/**
 * The REST interactions on one resource type over the shared store: create
 * (conditional with If-None-Exist), read, vread, update (conditional by URL,
 * versioned with If-Match: 412 on a stale version), delete (conditional),
 * instance and type history with _since, search with the parameters of
 * {@link Criteria}, JSON Patch, and $validate (the resource read strictly:
 * unknown elements, bad values and missing mandatory elements are errors).
 * Paging and _count are the server's (a paging provider). Thread safety: all
 * state is in the store.
 */
public class VersionedProvider<T extends Resource> implements IResourceProvider {
    protected final FhirContext context;
    protected final ResourceStore store;
    private final Class<T> type;
    protected final String typeName;

    public VersionedProvider(FhirContext context, ResourceStore store, Class<T> type) {
        this.context = context;
        this.store = store;
        this.type = type;
        this.typeName = context.getResourceType(type);
    }

    @Override
    public Class<T> getResourceType() {
        return type;
    }

    @Create
    public MethodOutcome create(@ResourceParam T resource, @ConditionalUrlParam String conditional) {
        return store.atomically(() -> {
            if (conditional != null) {
                List<Resource> matches = matching(conditional);
                if (matches.size() > 1)
                    throw new PreconditionFailedException(matches.size() + " resources match " + conditional);
                if (matches.size() == 1) return outcome(matches.get(0), false);
            }
            return outcome(store.create(resource), true);
        });
    }

    @Read(version = true)
    public T read(@IdParam IdType id) {
        Resource found = id.hasVersionIdPart() ? store.vread(typeName, id.getIdPart(), id.getVersionIdPart())
                : store.read(typeName, id.getIdPart());
        return type.cast(found);
    }

    @Update
    public MethodOutcome update(@IdParam IdType id, @ResourceParam T resource, @ConditionalUrlParam String conditional) {
        return store.atomically(() -> {
            String target;
            String version = null;
            if (conditional != null) {
                List<Resource> matches = matching(conditional);
                if (matches.size() > 1)
                    throw new PreconditionFailedException(matches.size() + " resources match " + conditional);
                target = matches.isEmpty() ? store.newId() : matches.get(0).getIdElement().getIdPart();
            } else {
                target = id.getIdPart();
                version = id.getVersionIdPart();
                if (resource.hasIdElement() && !target.equals(resource.getIdElement().getIdPart()))
                    throw new InvalidRequestException("the resource's id is not the id of the URL");
            }
            boolean existed = store.exists(typeName, target);
            return outcome(store.update(typeName, target, resource, version), !existed);
        });
    }

    @Delete
    public MethodOutcome delete(@IdParam IdType id, @ConditionalUrlParam String conditional) {
        return store.atomically(() -> {
            if (conditional != null) {
                for (Resource match : matching(conditional)) store.delete(typeName, match.getIdElement().getIdPart());
            } else {
                store.delete(typeName, id.getIdPart());
            }
            return new MethodOutcome();
        });
    }

    // HAPI pages history by _offset and leaves the slicing to the method.
    @History
    public IBundleProvider instanceHistory(@IdParam IdType id, @Since Date since, @Offset Integer offset,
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
    public MethodOutcome patch(@IdParam IdType id, PatchTypeEnum patchType, @ResourceParam String body,
            RequestDetails request) {
        if (patchType != PatchTypeEnum.JSON_PATCH)
            throw new UnprocessableEntityException("only JSON Patch is supported");
        return store.atomically(() -> {
            Resource current = store.read(typeName, id.getIdPart());
            String ifMatch = request.getHeader("If-Match");
            String version = ifMatch == null ? null : ifMatch.replaceAll("^W/|\"", "");
            try {
                ObjectMapper mapper = new ObjectMapper();
                String patched = mapper.writeValueAsString(JsonPatch.apply(
                        mapper.readTree(context.newJsonParser().encodeResourceToString(current)), mapper.readTree(body)));
                Resource resource = (Resource) strictParser(EncodingEnum.JSON).parseResource(patched);
                return outcome(store.update(typeName, id.getIdPart(), resource, version), false);
            } catch (java.io.IOException | DataFormatException e) {
                throw new UnprocessableEntityException("the patched resource does not read: " + e.getMessage());
            }
        });
    }

    @Validate
    public MethodOutcome validate(@ResourceParam String body, @ResourceParam EncodingEnum encoding) {
        OperationOutcome outcome = new OperationOutcome();
        try {
            Resource resource = (Resource) strictParser(encoding).parseResource(body);
            for (BaseRuntimeChildDefinition child : context.getResourceDefinition(resource).getChildren())
                if (child.getMin() > 0 && child.getAccessor().getValues(resource).isEmpty())
                    outcome.addIssue().setSeverity(OperationOutcome.IssueSeverity.ERROR)
                            .setCode(OperationOutcome.IssueType.REQUIRED)
                            .setDiagnostics(typeName + "." + child.getElementName() + " is mandatory")
                            .addExpression(typeName + "." + child.getElementName());
        } catch (DataFormatException e) {
            outcome.addIssue().setSeverity(OperationOutcome.IssueSeverity.ERROR)
                    .setCode(OperationOutcome.IssueType.STRUCTURE).setDiagnostics(e.getMessage());
        }
        if (!outcome.hasIssue())
            outcome.addIssue().setSeverity(OperationOutcome.IssueSeverity.INFORMATION)
                    .setCode(OperationOutcome.IssueType.INFORMATIONAL).setDiagnostics("no issues");
        MethodOutcome result = new MethodOutcome();
        result.setOperationOutcome(outcome);
        return result;
    }

    private IParser strictParser(EncodingEnum encoding) {
        IParser parser = encoding == EncodingEnum.XML ? context.newXmlParser() : context.newJsonParser();
        return parser.setParserErrorHandler(new StrictErrorHandler());
    }

    private List<Resource> matching(String conditional) {
        return store.search(typeName, Criteria.of(context, typeName, Criteria.parseQuery(conditional)));
    }

    private static MethodOutcome outcome(Resource resource, boolean created) {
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
