package org.mvfhir.jpaserver;

import ca.uhn.fhir.batch2.jobs.config.Batch2JobsConfig;
import ca.uhn.fhir.jpa.api.config.ThreadPoolFactoryConfig;
import ca.uhn.fhir.jpa.batch2.JpaBatch2Config;
import ca.uhn.fhir.jpa.config.HapiJpaConfig;
import ca.uhn.fhir.jpa.subscription.channel.config.SubscriptionChannelConfig;
import org.springframework.context.annotation.Configuration;
import org.springframework.context.annotation.Import;

/**
 * What both releases' contexts share: HAPI's JPA server, its batch framework
 * with its jobs (bulk export among them) over in-memory message channels,
 * the storage settings and the database.
 */
@Configuration
@Import({
    HapiJpaConfig.class,
    ThreadPoolFactoryConfig.class,
    JpaBatch2Config.class,
    Batch2JobsConfig.class,
    SubscriptionChannelConfig.class,
    JobMaintenanceConfig.class,
    StorageSettingsConfig.class,
    DatabaseConfig.class
})
public class CommonConfig {}
