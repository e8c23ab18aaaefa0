// The FHIR client learning a server's release from its CapabilityStatement,
// and the resource an update or patch returned, against the stub server.
#include <gtest/gtest.h>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_stu3.h"
#include "stub_server.h"

using namespace mv;

namespace {

// The arguments are put into the JSON as they are, so they must not need escaping. AType is there
// for DSTU2, whose statement is a resource named Conformance.
std::string CapabilityJSON(const std::string& AFhirVersion, const std::string& AType = "CapabilityStatement") {
    return R"({"resourceType":")" + AType + R"(","status":"active","date":"2020-01-01","kind":"instance",)"
           R"("fhirVersion":")" + AFhirVersion + R"(","format":["json"]})";
}

// No standing answer is set here; each test gives its own before the first request.
class StubRelease : public mvtest::StubClientTest {};

TEST_F(StubRelease, ServerVersionReadsTheCapabilityStatement) {
    struct Case {
        std::string body;
        std::string mediaType;
        TMVFHIRVersion version;  // fverUnknown: raised
        const char* message;     // a part of the message raised
    };
    // The version is matched by its parts, not by its first characters: 4.0 and 4.0.0 are R4 but
    // 4.01 is not, and 3.3.0 is not STU3. The element name is case-sensitive, so FhirVersion
    // counts as absent, and the last body lacks its closing brace.
    const Case cases[] = {
        {CapabilityJSON("3.0.1"), "application/fhir+json", fverSTU3, ""},
        {CapabilityJSON("3.0.2"), "application/json", fverSTU3, ""},
        {CapabilityJSON("4.0.1"), "application/fhir+json; fhirVersion=4.0", fverR4, ""},
        {CapabilityJSON("4.0.0"), "application/fhir+json", fverR4, ""},
        {CapabilityJSON("4.0"), "application/fhir+json", fverR4, ""},
        {CapabilityJSON("4.01"), "application/fhir+json", fverUnknown, "speaks FHIR 4.01, a release"},
        {CapabilityJSON("1.0.2", "Conformance"), "application/json+fhir", fverUnknown, "speaks FHIR 1.0.2 (DSTU2), a release"},
        {CapabilityJSON("4.3.0"), "application/fhir+json", fverUnknown, "speaks FHIR 4.3.0 (R4B), a release"},
        {CapabilityJSON("5.0.0"), "application/fhir+json", fverUnknown, "speaks FHIR 5.0.0 (R5), a release"},
        {CapabilityJSON("3.3.0"), "application/fhir+json", fverUnknown, "speaks FHIR 3.3.0, a release"},
        {R"({"resourceType":"CapabilityStatement","status":"active"})", "application/fhir+json", fverUnknown,
         "names no fhirVersion"},
        {R"({"resourceType":"Patient","fhirVersion":"4.0.1"})", "application/fhir+json", fverUnknown,
         "the answer is a Patient"},
        {R"({"resourceType":"CapabilityStatement","FhirVersion":"4.0.1"})", "application/fhir+json", fverUnknown,
         "names no fhirVersion"},
        {"<html><body>Sign in</body></html>", "text/html", fverUnknown, "the media type is not FHIR JSON"},
        {R"({"resourceType":"CapabilityStatement","fhirVersion":"4.0.1")", "application/fhir+json", fverUnknown,
         "the body is not FHIR JSON"},
    };
    for (const auto& c : cases) {
        // Each row needs a new client, because a client remembers the release of its base and
        // would answer the later rows without asking. The transport is declared first so that it
        // outlives the client using it.
        TMVHttp transport;
        TmvFHIRClient fresh(stub.Base());
        fresh.set_IndyHttp(&transport);
        stub.Answer(200, {}, c.body, c.mediaType);
        if (c.version == fverUnknown) {
            try {
                fresh.ServerVersion();
                ADD_FAILURE() << c.body << ": nothing raised";
            } catch (const EMVError& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(fresh.ServerVersion(), c.version) << c.body;
        }
        // Checked for the failing rows too: the question must have been asked in the right place
        // before its answer was refused.
        EXPECT_EQ(stub.Last().target, "/fhir/metadata?_format=json");
    }
}

TEST_F(StubRelease, ServerVersionReadsXMLAndIsAskedOncePerBase) {
    client.set_EncodingFormat(ffmtXML);
    stub.Answer(200, {},
                "<CapabilityStatement xmlns=\"http://hl7.org/fhir\"><status value=\"active\"/>"
                "<fhirVersion value=\"4.0.1\"/></CapabilityStatement>",
                "application/fhir+xml");
    EXPECT_EQ(client.ServerVersion(), fverR4);
    // The second call is answered from memory, which the count of one request below confirms.
    EXPECT_EQ(client.ServerVersion(), fverR4);
    EXPECT_EQ(stub.Count(), 1u);
    // A new base may be another server, so what was learnt for the old one no longer applies.
    client.set_URL(stub.Base() + "other/");
    EXPECT_EQ(client.ServerVersion(), fverR4);
    EXPECT_EQ(stub.Count(), 2u);
    EXPECT_EQ(stub.Last().target, "/fhir/other/metadata?_format=xml");
}

TEST_F(StubRelease, CheckServerVersionRefusesTheOtherRelease) {
    stub.Answer(200, {}, CapabilityJSON("4.0.1"));
    try {
        // The client is set to STU3 at this point, so an R4 statement must raise instead of
        // returning false.
        client.CheckServerVersion();
        ADD_FAILURE() << "an R4 server was taken for STU3";
    } catch (const EMVError& e) {
        EXPECT_NE(std::string(e.what()).find("speaks R4 and the client STU3"), std::string::npos) << e.what();
    }
    // Only the client's own release changes; the server's is kept, so the check now passes without
    // a second request.
    client.set_Version(fverR4);
    EXPECT_TRUE(client.CheckServerVersion());
    EXPECT_EQ(stub.Count(), 1u);  // learnt once

    // An error status tells nothing and is not kept.
    TMVHttp transport;
    // A second client is needed because the first already knows this base and would not ask again.
    TmvFHIRClient other(stub.Base());
    other.set_IndyHttp(&transport);
    stub.Answer(401, {}, "<html>no</html>", "text/html");
    // A 401 leaves the release unknown, which gives false rather than an error. Had that been
    // kept, the check after the next answer could not succeed.
    EXPECT_FALSE(other.CheckServerVersion());
    EXPECT_EQ(other.LastResponseCode(), 401);
    stub.Answer(200, {}, CapabilityJSON("3.0.1"));
    EXPECT_TRUE(other.CheckServerVersion());
}

TEST_F(StubRelease, UpdateAndPatchKeepTheReturnedResource) {
    TPatient patient;
    // The update takes the id from the resource to build its URL.
    patient.set_id("1");
    struct Case {
        std::string body;
        const char* versionId;  // of the returned resource; nullptr: none returned
    };
    const Case cases[] = {
        {R"({"resourceType":"Patient","id":"1","meta":{"versionId":"2"}})", "2"},
        {"", nullptr},
        {R"({"resourceType":"OperationOutcome","issue":[{"severity":"information","code":"informational"}]})", nullptr},
    };
    for (const auto& c : cases) {
        // The ETag is the same in each row, so only the body can decide whether a resource was
        // returned. An OperationOutcome is a report on the update, not the updated resource, and
        // counts as none.
        stub.Answer(200, {{"ETag", "W/\"2\""}}, c.body);
        // The standing answer serves both interactions, so update and patch are held to the same
        // result.
        for (bool patch : {false, true}) {
            ASSERT_TRUE(patch ? client.PatchResource("Patient", "1", "[]") : client.UpdateResource(patient));
            auto returned = client.ReturnedResource();
            if (!c.versionId) {
                EXPECT_EQ(returned, nullptr) << c.body;
                continue;
            }
            ASSERT_NE(returned, nullptr) << c.body;
            EXPECT_EQ(returned->GetString("meta/versionId/value"), c.versionId);
        }
    }
    // Another interaction forgets it; a returned resource of another type is refused.
    stub.Answer(200, {}, R"({"resourceType":"Observation","id":"1"})");
    // The update itself passes with the wrong type in its answer; the error comes only when the
    // returned resource is asked for.
    client.UpdateResource(patient);
    EXPECT_THROW(client.ReturnedResource(), EMVFHIRResponseError);
    // The stub still answers with the Observation, so null here shows that the body of a delete is
    // not kept either.
    client.DeleteResource("Patient", "1");
    EXPECT_EQ(client.ReturnedResource(), nullptr);
}

}  // namespace
