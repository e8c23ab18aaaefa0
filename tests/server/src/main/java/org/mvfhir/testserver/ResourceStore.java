package org.mvfhir.testserver;

import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.rest.server.exceptions.PreconditionFailedException;
import ca.uhn.fhir.rest.server.exceptions.ResourceGoneException;
import ca.uhn.fhir.rest.server.exceptions.ResourceNotFoundException;
import ca.uhn.fhir.util.FhirTerser;
import java.util.ArrayList;
import java.util.Date;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Predicate;
import org.hl7.fhir.instance.model.api.IBaseResource;
import org.hl7.fhir.instance.model.api.IIdType;

/**
 * Every version of every resource of one FHIR version (that of the context),
 * in memory. Ids are numbers given in order; versions count from 1 per
 * resource; a delete is a version without a resource. Resources go in and
 * come out as deep copies, so callers never share the stored ones. Thread
 * safety: every method is synchronized on the store, and a transaction holds
 * that lock across its entries (see {@link #atomically}).
 */
public final class ResourceStore {
    /** One version: the resource as stored (null for a delete), its number and time. */
    public record Version(String type, String id, long number, Date updated, IBaseResource resource) {}

    private final FhirContext context;
    private final FhirTerser terser;
    private final Map<String, Map<String, List<Version>>> byType = new HashMap<>();
    private final List<Version> log = new ArrayList<>();
    private long nextId = 1;

    public ResourceStore(FhirContext context) {
        this.context = context;
        this.terser = context.newTerser();
    }

    /**
     * Runs the work under the store's lock; on an exception every change it
     * made is undone. Every change appends a version to the log, so undoing
     * takes back the versions appended since the start, newest first (the
     * cost is that of the work's own changes, not of the store's size).
     */
    public synchronized <T> T atomically(java.util.function.Supplier<T> work) {
        int savedLog = log.size();
        long savedNextId = nextId;
        try {
            return work.get();
        } catch (RuntimeException e) {
            undoTo(savedLog);
            nextId = savedNextId;
            throw e;
        }
    }

    /** Reserves a new id (used for a transaction's creates before their references are resolved). */
    public synchronized String newId() {
        return Long.toString(nextId++);
    }

    public synchronized IBaseResource create(IBaseResource resource) {
        return store(resource.fhirType(), newId(), resource);
    }

    public synchronized IBaseResource createWithId(IBaseResource resource, String id) {
        return store(resource.fhirType(), id, resource);
    }

    /**
     * Updates (or creates, when absent) the resource with this id. A version
     * wanted (If-Match) that is not the current one fails with 412.
     */
    public synchronized IBaseResource update(String type, String id, IBaseResource resource, String versionWanted) {
        Version current = current(type, id);
        if (versionWanted != null && !versionWanted.isEmpty()) {
            String actual = current == null || current.resource() == null ? "none" : Long.toString(current.number());
            if (!actual.equals(versionWanted))
                throw new PreconditionFailedException("version " + versionWanted + " of " + type + "/" + id
                        + " was asked to be updated; the current version is " + actual);
        }
        return store(type, id, resource);
    }

    /** True when the resource exists and is not deleted. */
    public synchronized boolean exists(String type, String id) {
        Version current = current(type, id);
        return current != null && current.resource() != null;
    }

    /** True when there was something to delete. */
    public synchronized boolean delete(String type, String id) {
        Version current = current(type, id);
        if (current == null || current.resource() == null) return false;
        append(new Version(type, id, current.number() + 1, new Date(), null));
        return true;
    }

    public synchronized IBaseResource read(String type, String id) {
        Version current = current(type, id);
        if (current == null) throw new ResourceNotFoundException(idOf(type, id, null));
        if (current.resource() == null) throw new ResourceGoneException(idOf(type, id, null));
        return copy(current.resource());
    }

    public synchronized IBaseResource vread(String type, String id, String version) {
        for (Version v : versions(type, id))
            if (Long.toString(v.number()).equals(version)) {
                if (v.resource() == null) throw new ResourceGoneException(idOf(type, id, version));
                return copy(v.resource());
            }
        throw new ResourceNotFoundException(idOf(type, id, version));
    }

    /** The live resources of a type that the filter accepts, in id order. */
    public synchronized List<IBaseResource> search(String type, Predicate<IBaseResource> filter) {
        List<IBaseResource> found = new ArrayList<>();
        for (List<Version> versions : byType.getOrDefault(type, Map.of()).values()) {
            IBaseResource resource = versions.get(versions.size() - 1).resource();
            if (resource != null && filter.test(resource)) found.add(copy(resource));
        }
        return found;
    }

    /**
     * Versions newest first: of one resource (type and id), a type (id null)
     * or everything (both null), changed at or after since (null: all).
     */
    public synchronized List<Version> history(String type, String id, Date since) {
        List<Version> found = new ArrayList<>();
        for (int i = log.size() - 1; i >= 0; --i) {
            Version v = log.get(i);
            if ((type == null || v.type().equals(type)) && (id == null || v.id().equals(id))
                    && (since == null || !v.updated().before(since)))
                found.add(new Version(v.type(), v.id(), v.number(), v.updated(),
                        v.resource() == null ? null : copy(v.resource())));
        }
        return found;
    }

    private IBaseResource store(String type, String id, IBaseResource resource) {
        Version current = current(type, id);
        long number = current == null ? 1 : current.number() + 1;
        IBaseResource stored = copy(resource);
        Date now = new Date();
        stored.setId(idOf(type, id, Long.toString(number)));
        stored.getMeta().setVersionId(Long.toString(number));
        stored.getMeta().setLastUpdated(now);
        append(new Version(type, id, number, now, stored));
        return copy(stored);
    }

    private IBaseResource copy(IBaseResource resource) {
        return terser.clone(resource);
    }

    private IIdType idOf(String type, String id, String version) {
        return context.getVersion().newIdType().setParts(null, type, id, version);
    }

    private void append(Version version) {
        byType.computeIfAbsent(version.type(), t -> new LinkedHashMap<>())
                .computeIfAbsent(version.id(), i -> new ArrayList<>())
                .add(version);
        log.add(version);
    }

    private List<Version> versions(String type, String id) {
        return byType.getOrDefault(type, Map.of()).getOrDefault(id, List.of());
    }

    private Version current(String type, String id) {
        List<Version> versions = versions(type, id);
        return versions.isEmpty() ? null : versions.get(versions.size() - 1);
    }

    /** Removes the versions appended after the first size ones of the log, newest first. */
    private void undoTo(int size) {
        for (int i = log.size() - 1; i >= size; --i) {
            Version version = log.remove(i);
            Map<String, List<Version>> ids = byType.get(version.type());
            List<Version> versions = ids.get(version.id());
            versions.remove(versions.size() - 1);
            if (versions.isEmpty()) ids.remove(version.id());
            if (ids.isEmpty()) byType.remove(version.type());
        }
    }
}
