// The FHIR interactions against the local HAPI FHIR server.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "fhir_server.h"
#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhir_stu3.h"

using namespace mv;

namespace {

// The process id keeps test runs apart and the counter keeps calls within one run apart, so a
// search on a server that holds other patients can be aimed at this test's own. In process 4711
// the first call with "Search" gives "Search4711x0". The "x" is needed: without it process 12 at
// count 3 and process 1 at count 23 would both end in "123".
std::string UniqueFamily(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

// No id is set, because a create gets its id from the server. A test that updates must either use
// the object it read back or call set_id first.
std::unique_ptr<TPatient> NewPatient(const std::string& family, const std::string& given) {
    auto patient = std::make_unique<TPatient>();
    patient->set_active(true);
    THumanName* name = patient->name_().Add();
    name->set_family(family);
    name->given().Add(given);
    return patient;
}

// One way of talking to the server: the format goes to set_EncodingFormat and formatParam to
// set_UseFormatParam, so every interaction is run with both formats, each with and without the
// parameter.
struct Encoding {
    TMVFHIRFormat format;
    bool formatParam;
};

// Printed into the listed test names (without padding bytes).
void PrintTo(const Encoding& AEncoding, std::ostream* AOut) {
    *AOut << (AEncoding.format == ffmtXML ? "XML" : "JSON") << (AEncoding.formatParam ? " with _format" : "");
}

class ServerInteractions : public ::testing::TestWithParam<Encoding> {
protected:
    // Runs once before the suite's first test, as the definitions are shared by all its tests and
    // need not be loaded for each.
    static void SetUpTestSuite() { mvtest::LoadSTU3Definitions(); }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no interaction is tried with
        // an empty URL.
        ASSERT_FALSE(mvtest::ServerURL().empty()) << "the test server is not running";
        client.set_URL(mvtest::ServerURL());
        client.set_IndyHttp(&http);
        client.set_EncodingFormat(GetParam().format);
        client.set_UseFormatParam(GetParam().formatParam);
    }
    // Declared before the client, and so destroyed after it, because the client is handed this
    // object's address.
    TMVHttp http;
    TmvFHIRClient client;
};

TEST_P(ServerInteractions, CreateReadVersionReadUpdateDelete) {
    const std::string family = UniqueFamily("Chalmers");
    auto patient = NewPatient(family, "Peter");
    const std::string id = client.CreateResource(*patient);
    EXPECT_EQ(client.LastResponseCode(), 201);
    ASSERT_FALSE(id.empty()) << client.LastResponseText();
    EXPECT_FALSE(patient->IsResource());

    auto read = client.ReadResource("Patient", id);
    EXPECT_EQ(client.LastResponseCode(), 200);
    auto* readPatient = dynamic_cast<TPatient*>(read.get());
    ASSERT_NE(readPatient, nullptr);
    EXPECT_EQ(readPatient->id(), id);
    EXPECT_TRUE(readPatient->active());
    EXPECT_EQ(readPatient->name_().GetItem(0)->family(), family);
    EXPECT_EQ(readPatient->name_().GetItem(0)->given().GetItem(0), "Peter");

    // The object that was read is changed and sent back, so it carries the id that the update
    // needs.
    readPatient->name_().GetItem(0)->set_family(family + "Updated");
    EXPECT_TRUE(client.UpdateResource(*readPatient));
    EXPECT_EQ(client.LastResponseCode(), 200);

    // Version 1 is the patient as created. It must still show the old family after the update,
    // while the read by path below must show the new one.
    auto version1 = client.ReadResourceV("Patient", id, "1");
    EXPECT_EQ(client.LastResponseCode(), 200);
    ASSERT_NE(version1, nullptr);
    EXPECT_EQ(dynamic_cast<TPatient*>(version1.get())->name_().GetItem(0)->family(), family);
    auto byPath = client.ReadResource("Patient/" + id);
    ASSERT_NE(byPath, nullptr);
    EXPECT_EQ(dynamic_cast<TPatient*>(byPath.get())->name_().GetItem(0)->family(), family + "Updated");
    // A complete URL is passed here, so the format is written into it by hand to match the
    // encoding of this run.
    auto byURL = client.ReadResource(client.URL() + "Patient/" + id + (GetParam().format == ffmtXML ? "?_format=xml" : "?_format=json"));
    ASSERT_NE(byURL, nullptr);
    EXPECT_EQ(byURL->TypeName(), "Patient");

    EXPECT_TRUE(client.DeleteResource("Patient", id));
    // A refused read gives a null pointer instead of throwing, and the status tells why: 410 for a
    // patient that was deleted, 404 below for an id that never existed.
    EXPECT_EQ(client.ReadResource("Patient", id), nullptr);
    EXPECT_EQ(client.LastResponseCode(), 410);
    EXPECT_NE(client.LastResponseText().find("OperationOutcome"), std::string::npos) << client.LastResponseText();

    EXPECT_EQ(client.ReadResource("Patient", "does-not-exist"), nullptr);
    EXPECT_EQ(client.LastResponseCode(), 404);
}

TEST_P(ServerInteractions, SearchFindsExactlyThePatientsOfAFamily) {
    const std::string plain = UniqueFamily("Search");
    const std::string spaced = UniqueFamily("du March\xC3\xA9 ");
    // Left unescaped in a query, the ampersand would end the parameter and the plus would be read
    // as a space. The name above tests a space and a UTF-8 letter in the same way.
    const std::string symbols = UniqueFamily("Smith&Jones+");
    std::vector<std::string> ids;
    for (const std::string& family : {plain, plain, spaced, symbols}) {
        ids.push_back(client.CreateResource(*NewPatient(family, "X")));
        ASSERT_FALSE(ids.back().empty()) << client.LastResponseText();
    }
    struct Case {
        std::string family;
        std::size_t found;
    };
    for (const Case& c : {Case{plain, 2}, Case{spaced, 1}, Case{symbols, 1}}) {
        // The value is handed over raw, so the escaping is left to the client.
        auto bundle = client.Search("Patient", TStringArray{"family=" + c.family});
        ASSERT_NE(bundle, nullptr) << c.family << ": " << client.LastResponseText();
        auto* typed = dynamic_cast<TBundle*>(bundle.get());
        ASSERT_NE(typed, nullptr);
        EXPECT_EQ(static_cast<std::size_t>(typed->entry().Count()), c.found) << c.family;
        for (int i = 0; i < typed->entry().Count(); ++i) {
            auto* found = dynamic_cast<TPatient*>(typed->entry().GetItem(i)->resource());
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->name_().GetItem(0)->family(), c.family);
        }
    }
    for (const std::string& id : ids) client.DeleteResource("Patient", id);
}

TEST_P(ServerInteractions, HeadersFromTheHookAreSentOnThatRequestOnly) {
    std::vector<std::string> seen;
    client.set_OnSetHeader([&](const std::string& verb, const std::string& url, TStringArray& headers) {
        // The size is taken before the hook adds its own line, so it counts just the lines that
        // were there already.
        seen.push_back(verb + " " + url + " " + std::to_string(headers.size()));
        if (seen.size() == 1) headers.push_back("X-Test=once");
    });
    auto patient = NewPatient(UniqueFamily("Hook"), "H");
    const std::string id = client.CreateResource(*patient);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(http.CustomHeaders().empty());  // the hook's lines belong to their request
    patient->set_id(id);
    client.UpdateResource(*patient);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].substr(0, 5), "POST ");
    // The count proves that the hook's line did not last: had "X-Test=once" been kept from the
    // POST, this would end in 2.
    EXPECT_EQ(seen[1], "PUT " + client.BuildResourceURL("Patient", id) + " 1");  // the Content-Location line
    EXPECT_TRUE(http.CustomHeaders().empty());
    client.DeleteResource("Patient", id);
}

INSTANTIATE_TEST_SUITE_P(Encodings, ServerInteractions,
                         ::testing::Values(Encoding{ffmtJSON, true}, Encoding{ffmtXML, true},
                                           Encoding{ffmtJSON, false}, Encoding{ffmtXML, false}),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores here and needs
                             // each name to be unique, giving for example "JSONWithFormat". The
                             // text from PrintTo, with its spaces, could not serve.
                             return std::string(info.param.format == ffmtXML ? "XML" : "JSON") +
                                    (info.param.formatParam ? "WithFormat" : "WithoutFormat");
                         });

}  // namespace

namespace {

TEST(ServerPaging, SearchAllWalksEveryPage) {
    // This test does not use the fixture above, so it loads the definitions itself, unless the
    // process already has them.
    if (!GlobalFHIRLibrary()->GetType("Patient", fverSTU3, "")) GlobalFHIRLibrary()->LoadFromFile("MVFRSTU3.MVL");
    ASSERT_FALSE(mvtest::ServerURL().empty()) << "the test server is not running";
    TMVHttp http;
    TmvFHIRClient client(mvtest::ServerURL());
    client.set_IndyHttp(&http);
    const std::string family = UniqueFamily("Paged");
    std::vector<std::string> ids;
    for (const char* given : {"A", "B", "C"}) ids.push_back(client.CreateResource(*NewPatient(family, given)));
    // (This HAPI set-up answers every page after the first with all matches,
    // so the pages are checked for what they hold, not for their sizes.)
    const auto all = client.SearchAll("Patient", TStringArray{"family=" + family, "_count=1"});
    // Pages may repeat a patient, so the ids go into a set, where duplicates fall together before
    // the comparison with the ids created.
    std::set<std::string> found;
    for (const auto& resource : all) {
        ASSERT_NE(dynamic_cast<TPatient*>(resource.get()), nullptr);
        found.insert(resource->GetString("id/value"));
    }
    EXPECT_EQ(found, std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_GT(all.size(), 1u);  // more than the first page
    // One page of three is not the answer.
    EXPECT_THROW(client.SearchAll("Patient", TStringArray{"family=" + family, "_count=1"}, 1), EMVFHIRPageLimitError);
    for (const std::string& id : ids) client.DeleteResource("Patient", id);
}

}  // namespace
