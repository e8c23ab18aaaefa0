package org.mvfhir.jpaserver;

/** The name of a release's in-memory H2 database (one per Spring context). */
public record DatabaseName(String value) {}
