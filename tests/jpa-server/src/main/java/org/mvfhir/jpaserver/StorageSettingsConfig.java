package org.mvfhir.jpaserver;

import ca.uhn.fhir.jpa.api.config.JpaStorageSettings;
import ca.uhn.fhir.jpa.model.config.PartitionSettings;
import ca.uhn.fhir.jpa.model.config.SubscriptionSettings;
import org.springframework.context.annotation.Bean;
import org.springframework.context.annotation.Configuration;

/**
 * The server's behaviour where it departs from HAPI's defaults. Every other
 * setting is HAPI's: client-assigned ids must not be purely numeric, deletes
 * are allowed, references must resolve.
 */
@Configuration
public class StorageSettingsConfig {
    @Bean
    public JpaStorageSettings storageSettings() {
        JpaStorageSettings settings = new JpaStorageSettings();
        // A search runs again every time instead of being answered from the
        // results of an identical search made within the last minute, so
        // that a client sees its own writes at once.
        settings.setReuseCachedSearchResultsForMillis(null);
        settings.setEnableTaskBulkExportJobExecution(true);
        // Patient and Group level bulk export need the index of missing
        // fields (it also gives searches the :missing modifier).
        settings.setIndexMissingFields(JpaStorageSettings.IndexEnabledEnum.ENABLED);
        return settings;
    }

    @Bean
    public PartitionSettings partitionSettings() {
        return new PartitionSettings();
    }

    @Bean
    public SubscriptionSettings subscriptionSettings() {
        return new SubscriptionSettings();
    }
}
