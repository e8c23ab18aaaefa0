package org.mvfhir.jpaserver;

import ca.uhn.fhir.batch2.jobs.export.BulkDataExportProvider;
import ca.uhn.fhir.context.FhirContext;
import ca.uhn.fhir.context.FhirVersionEnum;
import ca.uhn.fhir.context.support.IValidationSupport;
import ca.uhn.fhir.jpa.api.config.JpaStorageSettings;
import ca.uhn.fhir.jpa.api.dao.IFhirSystemDao;
import ca.uhn.fhir.jpa.provider.JpaCapabilityStatementProvider;
import ca.uhn.fhir.jpa.provider.JpaSystemProvider;
import ca.uhn.fhir.jpa.provider.dstu3.JpaConformanceProviderDstu3;
import ca.uhn.fhir.jpa.search.DatabaseBackedPagingProvider;
import ca.uhn.fhir.rest.server.RestfulServer;
import ca.uhn.fhir.rest.server.provider.ResourceProviderFactory;
import ca.uhn.fhir.rest.server.util.ISearchParamRegistry;
import org.springframework.context.ApplicationContext;

/**
 * The REST endpoint of one release: HAPI's JPA resource and system providers
 * from the release's Spring context, bulk export, paging through searches
 * stored in the database, and the capability statement HAPI derives from
 * the database's search parameters.
 */
public class JpaRestfulServer extends RestfulServer {
    private final transient ApplicationContext context;

    public JpaRestfulServer(ApplicationContext context) {
        super(context.getBean(FhirContext.class));
        this.context = context;
    }

    @Override
    @SuppressWarnings({"unchecked", "rawtypes"})
    protected void initialize() {
        registerProviders(context.getBean(ResourceProviderFactory.class).createProviders());
        registerProvider(context.getBean(JpaSystemProvider.class));
        registerProvider(context.getBean(BulkDataExportProvider.class));

        DatabaseBackedPagingProvider paging = context.getBean(DatabaseBackedPagingProvider.class);
        paging.setDefaultPageSize(20);
        paging.setMaximumPageSize(100);
        setPagingProvider(paging);

        IFhirSystemDao systemDao = context.getBean(IFhirSystemDao.class);
        JpaStorageSettings settings = context.getBean(JpaStorageSettings.class);
        ISearchParamRegistry searchParams = context.getBean(ISearchParamRegistry.class);
        if (getFhirContext().getVersion().getVersion() == FhirVersionEnum.DSTU3) {
            setServerConformanceProvider(new JpaConformanceProviderDstu3(this, systemDao, settings, searchParams));
        } else {
            setServerConformanceProvider(new JpaCapabilityStatementProvider(
                    this, systemDao, settings, searchParams, context.getBean(IValidationSupport.class)));
        }
    }
}
