package org.mvfhir.jpaserver;

import ca.uhn.fhir.jpa.config.r4.JpaR4Config;
import org.springframework.context.annotation.Bean;
import org.springframework.context.annotation.Configuration;
import org.springframework.context.annotation.Import;

/** The R4 server's Spring context: HAPI's R4 JPA beans over its own database. */
@Configuration
@Import({JpaR4Config.class, CommonConfig.class})
public class R4Config {
    @Bean
    public DatabaseName databaseName() {
        return new DatabaseName("r4");
    }
}
