// Answers that are not what was asked for: a read answered with another
// resource or version, a write whose read-back is another resource, and
// transaction or batch answers that do not answer the Bundle sent.
#include <gtest/gtest.h>

#include <functional>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvFhirRestClient.h"
#include "mvfhir/mvFhir_stu3.h"
#include "stub_server.h"

using namespace mv;

namespace {

using mvtest::Canned;

// Pastes the arguments into the JSON unescaped, so they must be plain id text. An empty argument
// leaves its member out instead of writing an empty string: PatientText("1", "2") gives
// {"resourceType":"Patient","id":"1","meta":{"versionId":"2"}}, while PatientText("") has no id at
// all, which is how the row without an id is made.
std::string PatientText(const std::string& AId, const std::string& AVersion = "") {
    std::string text = R"({"resourceType":"Patient")";
    if (!AId.empty()) text += R"(,"id":")" + AId + "\"";
    if (!AVersion.empty()) text += R"(,"meta":{"versionId":")" + AVersion + "\"}";
    return text + "}";
}

// The content type is FHIR JSON even when ABody is empty. The rows that need a read-back rely on
// this: an empty body with a 201 or 200 is a write that succeeded but returned no resource.
Canned Answer(const std::string& ABody, std::vector<std::pair<std::string, std::string>> AHeaders = {},
              int AStatus = 200) {
    return {AStatus, std::move(AHeaders), ABody, "application/fhir+json"};
}

// The base fixture supplies stub, http and client, which the tests use without declaring them.
class StubIdentity : public mvtest::StubClientTest {};

// Each row: how Patient 1 (version 2 where a version is asked for) is read,
// the server's answers in turn, and whether the client accepts them.
TEST_F(StubIdentity, AReadAnsweredWithAnotherResourceRaises) {
    // The order must match the reads array below, because a row's kind is used as the index into
    // it.
    enum Kind { Read, ReadVersion, ReadPathForm, ReadPathVersion, TypedRead, TypedReadVersion };
    struct Case {
        const char* name;
        Kind kind;
        std::vector<Canned> answers;
        bool accepted;
    };
    const std::string base = stub.Base();
    // A missing version and a missing id are judged differently. An answer that names no version
    // is accepted for a version read, but one without an id is refused. A version counts whether
    // meta.versionId or the ETag names it: with version 2 asked for, W/"2" passes and W/"3"
    // raises.
    const Case cases[] = {
        {"the one asked for", Read, {Answer(PatientText("1"))}, true},
        {"another id", Read, {Answer(PatientText("2"))}, false},
        {"no id", Read, {Answer(PatientText(""))}, false},
        {"an id differing in case", Read, {Answer(PatientText("P1"))}, false},
        {"a redirect to another resource", Read,
         {{302, {{"Location", base + "Patient/2"}}, "", ""}, Answer(PatientText("2"))}, false},
        {"the version asked for", ReadVersion, {Answer(PatientText("1", "2"))}, true},
        {"a version named by the ETag only", ReadVersion, {Answer(PatientText("1"), {{"ETag", "W/\"2\""}})}, true},
        {"no version named", ReadVersion, {Answer(PatientText("1"))}, true},
        {"another version", ReadVersion, {Answer(PatientText("1", "3"))}, false},
        {"another version in the ETag", ReadVersion, {Answer(PatientText("1"), {{"ETag", "W/\"3\""}})}, false},
        {"another id at the version", ReadVersion, {Answer(PatientText("2", "2"))}, false},
        {"a path read", ReadPathForm, {Answer(PatientText("1"))}, true},
        {"a path read of another id", ReadPathForm, {Answer(PatientText("2"))}, false},
        {"a path read of another version", ReadPathVersion, {Answer(PatientText("1", "3"))}, false},
        {"a typed read", TypedRead, {Answer(PatientText("1"))}, true},
        {"a typed read of another id", TypedRead, {Answer(PatientText("2"))}, false},
        {"a typed version read of another version", TypedReadVersion, {Answer(PatientText("1", "3"))}, false},
    };
    // The redirect row needs this: without it the client would stop at the 302 and never receive
    // Patient 2, the answer whose refusal is being tested.
    http.set_FollowRedirects(true);
    // The typed client has its own Http, so the setting made on the fixture's http does not reach
    // it and is repeated here.
    FhirClient typed(stub.Base(), {.release = fverSTU3});
    typed.Http().set_FollowRedirects(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The standing answer is set before the row's own answers are queued, so a request beyond
        // those a row foresees meets a 500 and cannot pass by luck.
        stub.Answer(500);
        for (const Canned& answer : c.answers) stub.Queue(answer);
        // One entry per Kind, in the same order. Each gives a bool so that raw and typed reads,
        // whose results differ in type, fit one signature. The path forms ask for the same Patient
        // 1 and version 2 as the calls that take them as separate arguments.
        const std::function<bool()> reads[] = {
            [&] { return client.ReadResource("Patient", "1") != nullptr; },
            [&] { return client.ReadResourceV("Patient", "1", "2") != nullptr; },
            [&] { return client.ReadResource("Patient/1") != nullptr; },
            [&] { return client.ReadResource("Patient/1/_history/2") != nullptr; },
            [&] { return typed.Read<TPatient>("1") != nullptr; },
            [&] { return typed.ReadVersion<TPatient>("1", "2") != nullptr; },
        };
        if (c.accepted) {
            EXPECT_TRUE(reads[c.kind]());
        } else {
            // Caught by hand because the message is checked too: it must name the resource
            // requested, Patient/1, and not just the one received. ADD_FAILURE records the failure
            // without throwing, so the handler below does not swallow it.
            try {
                reads[c.kind]();
                ADD_FAILURE() << "another resource was accepted";
            } catch (const EMVFHIRResponseError& e) {
                EXPECT_NE(std::string(e.what()).find("Patient/1"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("was asked for"), std::string::npos) << e.what();
            }
        }
    }
}

// The typed writes give the resource written: a write's answer of another
// resource is set aside for the read-back, and a read-back of another
// resource raises. Each row: the write, the server's answers in turn, the
// id given, or "" when the client must raise.
TEST_F(StubIdentity, AWriteWhoseReadBackIsAnotherResourceRaises) {
    // Indexes the writes array below, so both must keep the same order.
    enum Kind { Create, Update, Patch };
    struct Case {
        const char* name;
        Kind kind;
        std::vector<Canned> answers;
        const char* id;
        // How many requests the write may cost: 1 when its own answer is used, 2 when the resource
        // has to be read back.
        std::size_t requests;
    };
    // The headers, not the body, say what was written: here Patient 9 at version 1. A create
    // answered with Patient 8 under this Location therefore has its body set aside, and the second
    // answer, Patient 9, is the one given. A read-back at version 4 does not match version 1 and
    // raises.
    const std::vector<std::pair<std::string, std::string>> created{{"Location", "Patient/9/_history/1"}};
    // An update names only the version. The id to match is the one the request was sent to, 1.
    const std::vector<std::pair<std::string, std::string>> updated{{"ETag", "W/\"2\""}};
    const Case cases[] = {
        {"a create answered with itself", Create, {Answer(PatientText("9", "1"), created, 201)}, "9", 1},
        {"a create read back", Create, {Answer("", created, 201), Answer(PatientText("9", "1"))}, "9", 2},
        {"a create answered with another, read back", Create,
         {Answer(PatientText("8", "1"), created, 201), Answer(PatientText("9", "1"))}, "9", 2},
        {"a create read back as another", Create, {Answer("", created, 201), Answer(PatientText("8", "1"))}, "", 2},
        {"a create read back at another version", Create,
         {Answer("", created, 201), Answer(PatientText("9", "4"))}, "", 2},
        {"an update answered with itself", Update, {Answer(PatientText("1", "2"), updated)}, "1", 1},
        {"an update answered with another, read back", Update,
         {Answer(PatientText("2", "2"), updated), Answer(PatientText("1", "2"))}, "1", 2},
        {"an update answered at another version, read back", Update,
         {Answer(PatientText("1", "5"), updated), Answer(PatientText("1", "2"))}, "1", 2},
        {"an update read back as another", Update, {Answer("", updated), Answer(PatientText("2", "2"))}, "", 2},
        {"a patch answered with another, read back as another", Patch,
         {Answer(PatientText("2", "2"), updated), Answer(PatientText("2", "2"))}, "", 2},
    };
    FhirClient typed(stub.Base(), {.release = fverSTU3});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stub.Answer(500);
        for (const Canned& answer : c.answers) stub.Queue(answer);
        // The stub's count keeps growing from row to row, so each row is measured as a difference.
        const std::size_t before = stub.Count();
        TPatient patient;
        // Update takes its target from this id. For the create rows the server's Location decides,
        // which is why they expect 9 and not 1.
        patient.set_id("1");
        const std::function<std::string()> writes[] = {
            [&] { return typed.Create(patient).id; },
            [&] { return typed.Update(patient).id; },
            [&] { return typed.Patch<TPatient>("1", R"([{"op":"remove","path":"/active"}])").id; },
        };
        if (*c.id) {
            EXPECT_EQ(writes[c.kind](), c.id);
        } else {
            EXPECT_THROW(writes[c.kind](), EMVFHIRResponseError);
        }
        // Checked for the raising rows as well: the client must have tried the read-back once
        // before giving up, and not gone on asking.
        EXPECT_EQ(stub.Count() - before, c.requests);
    }
}

// Either part is left out when empty, and the comma is written only when a status precedes the
// location. ResponseEntry("", "Patient/1") gives {"response":{"location":"Patient/1"}}, an entry
// without a status.
std::string ResponseEntry(const std::string& AStatus, const std::string& ALocation = "") {
    std::string response;
    if (!AStatus.empty()) response += R"("status":")" + AStatus + "\"";
    if (!ALocation.empty()) response += std::string(response.empty() ? "" : ",") + R"("location":")" + ALocation + "\"";
    return R"({"response":{)" + response + "}}";
}

// Without entries the "entry" member is omitted altogether, not written as an empty array.
std::string ResponseBundle(const std::string& AType, const std::vector<std::string>& AEntries) {
    std::string text = R"({"resourceType":"Bundle","type":")" + AType + "\"";
    if (!AEntries.empty()) {
        text += R"(,"entry":[)";
        for (std::size_t i = 0; i < AEntries.size(); ++i) text += (i ? "," : "") + AEntries[i];
        text += "]";
    }
    return text + "}";
}

// A transaction or batch of a Patient and an Observation. Each row: the
// kind sent, the answer, and a piece of the error ("" when accepted).
TEST_F(StubIdentity, TransactionAndBatchAnswersAnswerEveryEntryInOrder) {
    struct Case {
        const char* name;
        TransactionBuilder::Kind kind;
        std::string answer;
        // Entries are numbered from 1 in the messages, so "entry 2" is the Observation's.
        const char* error;
    };
    const std::string patient = ResponseEntry("201 Created", "Patient/1/_history/1");
    const std::string observation = ResponseEntry("201 Created", "Observation/2/_history/1");
    // A failed entry is still an answer: the batch with a 422 is accepted, though that entry has
    // no location. A bare "201" is enough of a status, while "Created" without a number is not.
    // Order is judged by the type in the location: with the two swapped, the first location names
    // an Observation where a Patient was sent, hence "entry 1".
    const Case cases[] = {
        {"a transaction answered", TransactionBuilder::Transaction,
         ResponseBundle("transaction-response", {patient, observation}), ""},
        {"a batch answered, one entry failing", TransactionBuilder::Batch,
         ResponseBundle("batch-response", {patient, ResponseEntry("422 Unprocessable Entity")}), ""},
        {"absolute locations", TransactionBuilder::Transaction,
         ResponseBundle("transaction-response",
                        {ResponseEntry("201", "http://x/fhir/Patient/1/_history/1"),
                         ResponseEntry("201", "http://x/fhir/Observation/2/_history/1")}),
         ""},
        {"fewer entries", TransactionBuilder::Transaction, ResponseBundle("transaction-response", {patient}),
         "2 entries"},
        {"more entries", TransactionBuilder::Batch, ResponseBundle("batch-response", {patient, observation, patient}),
         "2 entries"},
        {"a searchset", TransactionBuilder::Transaction, ResponseBundle("searchset", {}), "searchset"},
        {"a batch answered as a transaction", TransactionBuilder::Batch,
         ResponseBundle("transaction-response", {patient, observation}), "transaction-response"},
        {"no type", TransactionBuilder::Transaction, R"({"resourceType":"Bundle"})", "no type"},
        {"an entry without a status", TransactionBuilder::Transaction,
         ResponseBundle("transaction-response", {patient, ResponseEntry("", "Observation/2/_history/1")}), "entry 2"},
        {"a status without a code", TransactionBuilder::Batch,
         ResponseBundle("batch-response", {ResponseEntry("Created", "Patient/1"), observation}), "entry 1"},
        {"entries out of order", TransactionBuilder::Transaction,
         ResponseBundle("transaction-response", {observation, patient}), "entry 1"},
    };
    FhirClient typed(stub.Base(), {.release = fverSTU3});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order of the two Create calls fixes what each answer entry is compared with: Patient
        // first, Observation second.
        TransactionBuilder builder(c.kind);
        TPatient p;
        TObservation o;
        builder.Create(p);
        builder.Create(o);
        // Both clients must apply the same checks, so every row is sent through each: the typed
        // one takes the builder itself, the other the Bundle built from it.
        for (bool viaTyped : {false, true}) {
            SCOPED_TRACE(viaTyped ? "FhirClient" : "TmvFHIRClient");
            stub.Answer(200, {}, c.answer);
            // Returns void because the ASSERT macros leave the enclosing function with a plain
            // return. They end only this lambda, so the remaining rows still run.
            const std::function<void()> send = [&] {
                if (viaTyped) {
                    ASSERT_EQ(typed.Transaction(builder).entries.size(), 2u);
                    return;
                }
                std::unique_ptr<TMVFHIRObject> bundle = builder.Build(fverSTU3);
                // The row's kind also chooses the call, since the expected answer type depends on
                // it: a transaction-response given to Batch must raise.
                ASSERT_NE(c.kind == TransactionBuilder::Batch ? client.Batch(*bundle) : client.Transaction(*bundle),
                          nullptr);
            };
            if (!*c.error) {
                send();
            } else {
                try {
                    send();
                    ADD_FAILURE() << "the answer was accepted";
                } catch (const EMVFHIRResponseError& e) {
                    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
                }
            }
        }
    }
}

}  // namespace
