// URL and query composition of the FHIR client (no network).
#include "mvfhir/mvFHIRClient.h"

#include <gtest/gtest.h>

using namespace mv;

namespace {

TEST(TmvFHIRClient, DefaultsAndTheBaseURL) {
    TmvFHIRClient client;
    EXPECT_EQ(client.URL(), "");
    EXPECT_EQ(client.EncodingFormat(), ffmtJSON);
    EXPECT_TRUE(client.UseFormatParam());
    EXPECT_EQ(client.Version(), fverSTU3);
    EXPECT_EQ(client.LastResponseCode(), 0);
    EXPECT_EQ(client.IndyHttp(), nullptr);
    EXPECT_EQ(TmvFHIRClient("http://h/fhir").URL(), "http://h/fhir/");
    EXPECT_EQ(TmvFHIRClient("http://h/fhir/").URL(), "http://h/fhir/");
}

TEST(TmvFHIRClient, ResourceURLs) {
    struct Case {
        TMVFHIRFormat encoding;
        bool formatParam;
        const char* name;
        const char* id;
        const char* url;
    };
    const Case cases[] = {
        {ffmtJSON, true, "Patient", "123", "http://h/Patient/123?_format=json"},
        {ffmtXML, true, "Patient", "123", "http://h/Patient/123?_format=xml"},
        {ffmtJSON, false, "Patient", "123", "http://h/Patient/123"},
        {ffmtJSON, true, "Patient", "", "http://h/Patient?_format=json"},
        {ffmtJSON, true, "Patient/?_format=json&family=James", "", "http://h/Patient/?_format=json&family=James"},
        {ffmtJSON, true, "Patient", "123/_history/2", "http://h/Patient/123/_history/2?_format=json"},
        {ffmtJSON, true, "Patient?x=1", "", "http://h/Patient?x=1&_format=json"},  // one query, not two
        {ffmtXML, true, "Patient?_format=xml&x=1", "", "http://h/Patient?_format=xml&x=1"},
    };
    for (const auto& c : cases) {
        TmvFHIRClient client("http://h");
        client.set_EncodingFormat(c.encoding);
        client.set_UseFormatParam(c.formatParam);
        EXPECT_EQ(client.BuildResourceURL(c.name, c.id), c.url) << c.name;
    }
}

TEST(TmvFHIRClient, SearchQueriesEncodeNamesAndValues) {
    struct Case {
        bool formatParam;
        TStringArray lines;
        const char* query;
    };
    const Case cases[] = {
        {true, {}, ""},
        {true, {"family=James"}, "/?_format=json&family=James"},
        {false, {"family=James"}, "/?family=James"},
        {true, {"birthdate=ge1970", "birthdate=lt1980"}, "/?_format=json&birthdate=ge1970&birthdate=lt1980"},
        {false, {"family=Smith&Jones"}, "/?family=Smith%26Jones"},
        {false, {"phone=+1 555"}, "/?phone=%2B1%20555"},
        {false, {"family=du March\xC3\xA9"}, "/?family=du%20March%C3%A9"},
        {false, {"identifier=urn:oid:1|a,b$c", "x#=1%"}, "/?identifier=urn:oid:1|a,b$c&x%23=1%25"},
    };
    for (const auto& c : cases) {
        TmvFHIRClient client("http://h");
        client.set_UseFormatParam(c.formatParam);
        EXPECT_EQ(client.BuildSearchQuery(c.lines), c.query);
    }
}

TEST(TmvFHIRClient, MediaTypesByEncodingAndVersion) {
    EXPECT_EQ(TmvFHIRClient::ContentTypeOf(ffmtJSON, fverSTU3), "application/fhir+json");
    EXPECT_EQ(TmvFHIRClient::ContentTypeOf(ffmtXML, fverR4), "application/fhir+xml");
    EXPECT_EQ(TmvFHIRClient::ContentTypeOf(ffmtJSON, fverDSTU2), "application/json+fhir");
    EXPECT_EQ(TmvFHIRClient::ContentTypeOf(ffmtXML, fverDSTU1), "application/xml+fhir");
    EXPECT_EQ(TmvFHIRClient::ContentTypeOf(ffmtXML, fverUnknown), "");
}

TEST(TmvFHIRClient, RefusesWhatWouldAddressEveryResource) {
    TMVHttp http;
    TmvFHIRClient client("http://127.0.0.1:1/fhir");
    client.set_IndyHttp(&http);
    TMVFHIRObject patient("Patient", fverSTU3, "");
    EXPECT_THROW(client.UpdateResource(patient), EMVError);
    EXPECT_THROW(client.DeleteResource(patient), EMVError);
    EXPECT_THROW(client.DeleteResource("Patient", std::string()), EMVError);
    EXPECT_THROW(client.DeleteResource("Patient", TStringArray{}), EMVError);
    EXPECT_EQ(client.LastResponseCode(), 0);  // nothing was sent
    TmvFHIRClient unlent("http://127.0.0.1:1/fhir");
    try {
        unlent.ReadResource("Patient", "1");
        FAIL();
    } catch (const EMVError& e) {
        EXPECT_NE(std::string(e.what()).find("IndyHttp"), std::string::npos);
    }
}

TEST(TmvFHIRClient, RefusesToSendAResourceWithoutItsDefinition) {
    TMVHttp http;
    TmvFHIRClient client("http://127.0.0.1:1/fhir");  // nothing listens: a send would raise a transport error
    client.set_IndyHttp(&http);
    TMVFHIRObject unknown("NoSuchType", fverSTU3, "");
    unknown.SetString("id/value", "1");
    for (auto send : {+[](TmvFHIRClient& c, TMVFHIRObject& r) { c.CreateResource(r); },
                      +[](TmvFHIRClient& c, TMVFHIRObject& r) { c.UpdateResource(r); }}) {
        try {
            send(client, unknown);
            FAIL() << "sent";
        } catch (const EMVHttpError&) {
            FAIL() << "sent";
        } catch (const EMVError& e) {
            EXPECT_NE(std::string(e.what()).find("no definition of \"NoSuchType\" is loaded"), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("MVFRSTU3.MVL"), std::string::npos);
        }
    }
}

TEST(TmvFHIRClient, IdsFollowFHIRSyntax) {
    for (const char* good : {"1", "a-b.C", "0123456789012345678901234567890123456789012345678901234567890123", "..."})
        EXPECT_TRUE(TmvFHIRClient::IsValidId(good)) << good;
    for (const char* bad : {"", ".", "..", "a/b", "a?b", "a b", "a_b", "a%2F",
                            "01234567890123456789012345678901234567890123456789012345678901234"})
        EXPECT_FALSE(TmvFHIRClient::IsValidId(bad)) << bad;
}

TEST(TMVHttp, URLEncoderKeepsTheStructure) {
    EXPECT_EQ(TMVHttp::URLEncode("http://h:8080/fhir/Patient/?_format=json&family=du March\xC3\xA9#x"),
              "http://h:8080/fhir/Patient/?_format=json&family=du%20March%C3%A9#x");
    EXPECT_EQ(TMVHttp::URLEncode("http://h/a?b=%20c%zz\"<>"), "http://h/a?b=%20c%25zz%22%3C%3E");
}

// Each row: a URL, and how it is shown. The user information is what
// libcurl's URL parser finds; a text it cannot read as a URL is masked up to
// its last '@'.
TEST(TMVHttp, UserInformationIsFoundByParsingTheURL) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"http://alice:it's-s3cret@127.0.0.1:18081/fhir/Patient/1", "http://***@127.0.0.1:18081/fhir/Patient/1"},
        {"http://alice:it/s3cret@127.0.0.1:18081/fhir/", "http://***@127.0.0.1:18081/fhir/"},
        {"http://alice:12/s3cret@host/fhir/", "http://***@host/fhir/"},
        {"http://alice:a\"b<c>@host/fhir/", "http://***@host/fhir/"},
        {"http://alice:s%40cret@host/fhir/", "http://***@host/fhir/"},
        {"http://u:pa?ss#x@host/fhir", "http://***@host/fhir"},
        {"http://bob:2024#Secret@host/fhir/", "http://***@host/fhir/"},
        {"http://bob:2024?Secret@host/fhir/", "http://***@host/fhir/"},
        {"http://bob:20/x?s@host/fhir/", "http://***@host/fhir/"},
        // A port and an '@' in the query: masked, since a password may read so.
        {"http://host:8080/fhir/Patient?email=a@b", "http://***@b"},
        {"https://u:p@host/a?c=@d", "https://***@host/a?c=@d"},
        {"http://host/fhir/Patient?email=a@b", "http://host/fhir/Patient?email=a@b"},
        {"http://host/fhir/", "http://host/fhir/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TMVHttp::MaskedURL(c.url), c.shown) << c.url;
        EXPECT_EQ(TMVHttp::MaskedText(std::string("GET ") + c.url + " failed"), std::string("GET ") + c.shown + " failed")
            << c.url;
    }
    EXPECT_EQ(TMVHttp::MaskedText("see 'http://alice:it's-s3cret@h/x' and https://u:v@h/y"),
              "see 'http://***@h/x' and https://***@h/y");
    EXPECT_EQ(TMVHttp::URLWithoutUserInfo("http://alice:it's@h:8080/fhir/"), "http://h:8080/fhir/");
    // What -v prints: a header naming a URL with credentials shows none.
    EXPECT_EQ(TMVHttp::ShownHeaderValue("Content-Location", "http://alice:it's-s3cret@h/fhir/Patient/1"),
              "http://***@h/fhir/Patient/1");
    EXPECT_EQ(TMVHttp::UserInfo("http://alice:it's%2Fs3cret@h/fhir/"),
              (std::pair<std::string, std::string>{"alice", "it's/s3cret"}));
    EXPECT_EQ(TMVHttp::UserInfo("http://h/fhir/"), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
