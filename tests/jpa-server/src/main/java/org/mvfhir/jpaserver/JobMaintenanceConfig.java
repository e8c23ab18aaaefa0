package org.mvfhir.jpaserver;

import ca.uhn.fhir.batch2.maintenance.JobMaintenanceServiceImpl;
import org.springframework.beans.factory.config.BeanPostProcessor;
import org.springframework.context.annotation.Bean;
import org.springframework.context.annotation.Configuration;

/**
 * HAPI's batch jobs (bulk export among them) advance from one step to the
 * next only in a maintenance pass, once a minute by default: an export of a
 * handful of resources then takes about three minutes. A pass every two
 * seconds finishes it in seconds.
 */
@Configuration
public class JobMaintenanceConfig {
    static final long PASS_INTERVAL_MILLIS = 2000;

    @Bean
    public static BeanPostProcessor jobMaintenanceInterval() {
        return new BeanPostProcessor() {
            @Override
            public Object postProcessBeforeInitialization(Object bean, String name) {
                if (bean instanceof JobMaintenanceServiceImpl maintenance) {
                    maintenance.setScheduledJobFrequencyMillis(PASS_INTERVAL_MILLIS);
                }
                return bean;
            }
        };
    }
}
