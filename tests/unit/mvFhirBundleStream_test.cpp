// A Bundle read one entry at a time: the same entries as a whole read, under a
// bound on the entry size, and every malformed or cut text an error.
#include "mvfhir/mvFhirBundleStream.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fhir_test_support.h"

using namespace mv;

namespace {

class BundleStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The library is shared by the whole process, so another suite may have loaded STU3
        // already. Finding Patient is taken as proof that it is there, and the definitions are
        // loaded once at most by this suite.
        if (!GlobalFHIRLibrary()->GetType("Patient", fverSTU3, "")) GlobalFHIRLibrary()->LoadDefaultLibrary(fverSTU3);
    }
};

// The entries' texts as the streamed reader gives them.
std::vector<std::string> StreamedEntries(const std::string& AText, BundleStreamOptions AOptions,
                                         std::unique_ptr<TMVFHIRObject>* AHeader = nullptr) {
    std::istringstream stream(AText);
    BundleStreamReader reader(stream, "test.json", AOptions);
    std::vector<std::string> entries;
    StreamedEntry entry;
    while (reader.Next(entry)) {
        // Index counts from zero. Before the push, size() is the number of entries already taken,
        // so the first entry must say 0 and the second 1.
        EXPECT_EQ(entry.Index, static_cast<std::int64_t>(entries.size()));
        EXPECT_NE(entry.Entry, nullptr);
        // EXPECT_NE does not end the function, so a null entry is stored as an empty text instead
        // of being dereferenced, and later entries keep their positions.
        entries.push_back(entry.Entry ? entry.Entry->AsString() : "");
    }
    // Asked for after Next has returned false, because members of the Bundle may follow its
    // entries and are read only by then.
    EXPECT_NE(reader.Header(), nullptr);
    // The reader is local to this function, so the caller gets an object of its own, parsed anew
    // from the header's JSON text.
    if (AHeader && reader.Header())
        *AHeader = GlobalFHIRLibrary()->CreateResource("", AOptions.Release, "", reader.Header()->AsString(), ffmtJSON);
    return entries;
}

TEST_F(BundleStream, GivesTheEntriesOfAWholeRead) {
    for (const char* name : {"patient-examples-cypress-template.json", "diagnosticreport-examples-general.json",
                             "bundle-example.json", "document-example-dischargesummary.json"}) {
        const std::string text = mvtest::ReadFile(mvtest::ExamplesDir("json") / name);
        auto whole = mvtest::FromJSON(text);
        std::unique_ptr<TMVFHIRObject> header;
        const auto entries = StreamedEntries(text, {}, &header);
        // The loop below runs over the streamed entries alone and would not notice missing ones at
        // the end, so the counts must agree first.
        ASSERT_EQ(static_cast<int>(entries.size()), whole->GetArrayLen("entry")) << name;
        // Positions in a path count from one, so entries[0] is compared with entry(1).
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i], whole->GetValue("entry(" + std::to_string(i + 1) + ")")->AsString()) << name << " " << i;
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->GetString("type/value"), whole->GetString("type/value")) << name;
        EXPECT_EQ(header->GetString("id/value"), whole->GetString("id/value")) << name;
        // The header carries the Bundle's other members but none of the entries.
        EXPECT_EQ(header->GetArrayLen("entry"), 0);
    }
}

// Members after the entries, an empty entry list, and a resource per entry.
TEST_F(BundleStream, MembersAroundTheEntriesAndTheResources) {
    // The link's url holds brackets and an escaped quote. Counted as structure, they would end the
    // link or the Bundle too early.
    const std::string text = R"({"resourceType":"Bundle","type":"collection","entry":[)"
                             R"({"fullUrl":"urn:uuid:1","resource":{"resourceType":"Patient","id":"a"}},)"
                             R"({"fullUrl":"urn:uuid:2"}],)"
                             R"("total":2,"link":[{"relation":"self","url":"http://x/{}[]\"}"}]})";
    std::istringstream stream(text);
    BundleStreamReader reader(stream, "around.json");
    StreamedEntry entry;
    ASSERT_TRUE(reader.Next(entry));
    ASSERT_NE(entry.Resource, nullptr);
    EXPECT_EQ(entry.Resource->TypeName(), "Patient");
    EXPECT_EQ(entry.Resource->GetString("id/value"), "a");
    // The same StreamedEntry is passed again, so Next must clear what the first entry left: this
    // entry has no resource, and Resource may not still point to Patient "a".
    ASSERT_TRUE(reader.Next(entry));
    EXPECT_EQ(entry.Resource, nullptr);
    EXPECT_EQ(entry.Entry->GetString("fullUrl/value"), "urn:uuid:2");
    // The call that finds no further entry also reads the members after the array, which is why
    // total and link are checked below it.
    EXPECT_FALSE(reader.Next(entry));
    ASSERT_NE(reader.Header(), nullptr);
    EXPECT_EQ(reader.Header()->GetInteger("total/value"), 2);
    EXPECT_EQ(reader.Header()->GetString("link(1)/url/value"), "http://x/{}[]\"}");

    std::unique_ptr<TMVFHIRObject> header;
    EXPECT_TRUE(StreamedEntries(R"({"resourceType":"Bundle","type":"searchset","entry":[]})", {}, &header).empty());
    EXPECT_EQ(header->GetString("type/value"), "searchset");

    // A byte-order mark, and strings ending in escaped backslashes and quotes.
    const auto tricky = StreamedEntries(
        "\xEF\xBB\xBF" R"({"resourceType":"Bundle","type":"collection","entry":[)"
        R"({"resource":{"resourceType":"Patient","id":"a","name":[{"family":"back\\"}]}},)"
        R"({"resource":{"resourceType":"Patient","id":"b","name":[{"family":"q\"}]\\"}]}}]})",
        {fverSTU3, frmStrict});
    // A quote ends a string unless an odd number of backslashes stands before it. In the first
    // name two backslashes precede the closing quote, so it does close; in the second, one
    // backslash keeps the quote inside, and the }] after it belongs to the string.
    ASSERT_EQ(tricky.size(), 2u);
    EXPECT_NE(tricky[0].find(R"("family" : "back\\")"), std::string::npos) << tricky[0];
    EXPECT_NE(tricky[1].find(R"("family" : "q\"}]\\")"), std::string::npos) << tricky[1];
}

// The bound holds entry by entry: a Bundle far larger than the bound reads
// when each entry fits, and the entry that does not is named.
TEST_F(BundleStream, TheBoundIsOnEachEntryNotTheBundle) {
    std::string text = R"({"resourceType":"Bundle","type":"collection","entry":[)";
    // Each entry is 49 to 51 bytes long, depending on the digits of its id, so each fits a bound
    // of 64 while the whole text is over 10000 bytes.
    for (int i = 0; i < 200; ++i)
        text += std::string(i ? "," : "") + R"({"resource":{"resourceType":"Patient","id":"p)" + std::to_string(i) + R"("}})";
    text += "]}";
    ASSERT_GT(text.size(), 40u * 200);
    EXPECT_EQ(StreamedEntries(text, {fverSTU3, frmStrict, 64}).size(), 200u);

    // The first entry is 48 bytes and fits the bound of 64; the second is 171 bytes, 100 of them
    // the family name.
    const std::string large = R"({"resourceType":"Bundle","entry":[{"resource":{"resourceType":"Patient","id":"a"}},)"
                              R"({"resource":{"resourceType":"Patient","id":"b","name":[{"family":")" +
                              std::string(100, 'x') + R"("}]}}]})";
    std::istringstream stream(large);
    BundleStreamReader reader(stream, "large.json", {fverSTU3, frmLenient, 64});
    StreamedEntry entry;
    // The first entry must still be given: the error belongs to the call that meets the long
    // entry. Lenient mode does not soften the bound.
    EXPECT_TRUE(reader.Next(entry));
    try {
        reader.Next(entry);
        ADD_FAILURE() << "an entry past the bound was read";
    } catch (const EMVFHIRReaderError& e) {
        EXPECT_NE(std::string(e.what()).find("Bundle.entry[1] is longer than 64 bytes"), std::string::npos) << e.what();
    }
}

// Issues and errors inside an entry carry its place in the whole Bundle.
TEST_F(BundleStream, IssuesNameTheEntry) {
    const std::string text = R"({"resourceType":"Bundle","type":"collection","entry":[{"resource":{"resourceType":"Patient","id":"a"}},)"
                             R"({"resource":{"resourceType":"Patient","colour":"red"}}]})";
    std::istringstream stream(text);
    BundleStreamReader lenient(stream, "issues.json");
    StreamedEntry entry;
    // Issues gather in the reader over all calls, so the loop only has to run to the end.
    while (lenient.Next(entry)) {
    }
    ASSERT_EQ(lenient.Issues().size(), 1u);
    // The 25 characters are exactly the expected prefix, so the rest of the path is left open. The
    // first entry is clean, which makes an index of 1 proof that the place in the Bundle was
    // added.
    EXPECT_EQ(lenient.Issues()[0].Path.substr(0, 25), "Bundle.entry[1].resource.") << lenient.Issues()[0].Text();
    try {
        // The error leaves the helper from inside its loop, so its header check is not reached.
        StreamedEntries(text, {fverSTU3, frmStrict});
        ADD_FAILURE() << "strict read the unknown member";
    } catch (const EMVFHIRReaderError& e) {
        EXPECT_EQ(e.Path().substr(0, 16), "Bundle.entry[1].") << e.what();
    }
}

// Never a part for the whole: a cut text raises after the entries before the
// cut, and so does every text that is no Bundle.
TEST_F(BundleStream, MalformedOrCutTextsRaise) {
    const std::string whole = R"({"resourceType":"Bundle","type":"collection","entry":[)"
                              R"({"resource":{"resourceType":"Patient","id":"a"}},)"
                              R"({"resource":{"resourceType":"Patient","id":"b"}}]})";
    // The cuts fall at different depths: without the last brace, both entries are complete but the
    // Bundle is not closed; three bytes short, the second entry lacks its own brace; half way, the
    // text ends inside the first entry; ten bytes end inside the first member name.
    for (std::size_t cut : {whole.size() - 1, whole.size() - 3, whole.size() / 2, std::size_t{10}}) {
        std::istringstream stream(whole.substr(0, cut));
        BundleStreamReader reader(stream, "cut.json");
        StreamedEntry entry;
        // Complete entries may be given before the error, so the whole loop stands in the check.
        // Were Next to return false at the cut, the loop would end quietly and the test would
        // fail.
        EXPECT_THROW(while (reader.Next(entry)) {}, EMVFHIRReaderError) << cut;
    }
    struct Case {
        std::string text;
        const char* message;
    };
    // Each text is paired with a part of the message it must raise. The text after the closed
    // Bundle shows that reading does not stop at the final brace, and the broken literal "tru"
    // that a syntax error inside an entry names that entry.
    const Case cases[] = {
        {R"({"resourceType":"Patient","entry":[]})", "not a Bundle"},
        {R"([{"resourceType":"Bundle"}])", "not a JSON object"},
        {R"({"resourceType":"Bundle","entry":{}})", "Bundle.entry is not an array"},
        {R"({"resourceType":"Bundle","entry":[1]})", "Bundle.entry[0] is not an object"},
        {R"({"resourceType":"Bundle","entry":[],"entry":[]})", "Bundle.entry given twice"},
        {R"({"resourceType":"Bundle","entry":[]} x)", "text after the Bundle"},
        {R"({"resourceType":"Bundle","entry":[{"resource":{"resourceType":"Patient","active":tru}}]})", "Bundle.entry[0]"},
        {R"({"type":"collection","entry":[]})", "resourceType"},
        // "\u0065ntry" is "entry": an escaped name is refused, never read as another member.
        {R"({"resourceType":"Bundle","\u0065ntry":[{"resource":{"resourceType":"Patient","id":"a"}}]})", "escape"},
    };
    for (const Case& c : cases) {
        try {
            StreamedEntries(c.text, {});
            ADD_FAILURE() << "read: " << c.text;
        } catch (const EMVError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

}  // namespace
