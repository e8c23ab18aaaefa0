package org.mvfhir.jpaserver;

import ca.uhn.fhir.jpa.config.dstu3.JpaDstu3Config;
import org.springframework.context.annotation.Bean;
import org.springframework.context.annotation.Configuration;
import org.springframework.context.annotation.Import;

/** The DSTU3 server's Spring context: HAPI's DSTU3 JPA beans over its own database. */
@Configuration
@Import({JpaDstu3Config.class, CommonConfig.class})
public class Dstu3Config {
    @Bean
    public DatabaseName databaseName() {
        return new DatabaseName("dstu3");
    }
}
