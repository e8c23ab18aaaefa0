// A Bundle read one entry at a time: the same entries as a whole read, under a
// bound on the entry size, and every malformed or cut text an error.
#include "mvfhir/mvFhirBundleStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "fhir_test_support.h"

using namespace mv;

namespace {

// The fixture holds no state of its own: the tests share the process-wide library from
// GlobalFHIRLibrary(), and each one builds its own streams and readers.
class BundleStream : public ::testing::Test {
protected:
    // Runs once before the suite's first test. It asks for STU3's Patient type first, so
    // definitions that another suite in the same process has already loaded are not loaded again.
    static void SetUpTestSuite() {
        if (!GlobalFHIRLibrary()->GetType("Patient", fverSTU3, "")) GlobalFHIRLibrary()->LoadDefaultLibrary(fverSTU3);
    }
};

// The entries' texts as the streamed reader gives them.
std::vector<std::string> StreamedEntries(const std::string& AText, BundleStreamOptions AOptions,
                                         std::unique_ptr<TMVFHIRObject>* AHeader = nullptr) {
    // The reader pulls from this stream while Next runs, so the stream is declared first and
    // outlives it.
    std::istringstream stream(AText);
    BundleStreamReader reader(stream, "test.json", AOptions);
    std::vector<std::string> entries;
    StreamedEntry entry;
    while (reader.Next(entry)) {
        // Holds for texts where no entry raises, and expects Index to run 0, 1, 2 without gaps. An
        // error from Next leaves this function and the entries gathered so far are lost; tests
        // that need them use StreamedRead.
        EXPECT_EQ(entry.Index, static_cast<std::int64_t>(entries.size()));
        EXPECT_NE(entry.Entry, nullptr);
        // EXPECT_NE does not stop the test, so a null entry is stored as an empty string to keep
        // later positions in step.
        entries.push_back(entry.Entry ? entry.Entry->AsString() : "");
    }
    // Asked for only after Next has returned false, because members that follow the entry array
    // belong to the header too.
    EXPECT_NE(reader.Header(), nullptr);
    // The header is written out and parsed again into an object the caller owns, since the reader
    // is local and ends with this function.
    if (AHeader && reader.Header())
        *AHeader = GlobalFHIRLibrary()->CreateResource("", AOptions.Release, "", reader.Header()->AsString(), ffmtJSON);
    return entries;
}

// A read's entries (as text, with their position in the Bundle's entry
// array), its issues (sorted: the streamed reader gives the Bundle's own
// after the entries') and, strict, its error's path.
struct ReadOutcome {
    // Each text is "position entry", the position counted from zero, so a right entry at a wrong
    // position also fails the comparison.
    std::vector<std::string> entries;
    std::vector<std::string> issues;
    // Empty when the read raised nothing; the tests use that to tell a refused text from an
    // accepted one.
    std::string error;
};

// Parses the whole text at once as the reference result. When CreateResource raises, no entry has
// been collected yet, so the outcome has an error and no entries.
ReadOutcome WholeRead(const std::string& AText, TMVFHIRReadMode AMode) {
    ReadOutcome outcome;
    TMVFHIRReadLog log(AMode);
    try {
        auto bundle = GlobalFHIRLibrary()->CreateResource("", fverSTU3, "", AText, ffmtJSON, &log);
        // GetValue paths count from 1 and StreamedEntry::Index from 0, hence i - 1. The number is
        // the place among the entries the whole read kept, so the streamed Index has to count in
        // the same way.
        for (int i = 1; i <= bundle->GetArrayLen("entry"); ++i)
            outcome.entries.push_back(std::to_string(i - 1) + " " +
                                      bundle->GetValue("entry(" + std::to_string(i) + ")")->AsString());
    } catch (const EMVFHIRReaderError& e) {
        outcome.error = e.Path();
    }
    // Only a lenient read's issues are taken; a strict read reports through the error path
    // instead.
    for (const TMVFHIRReadIssue& issue : log.Issues())
        if (AMode == frmLenient) outcome.issues.push_back(issue.Text());
    std::sort(outcome.issues.begin(), outcome.issues.end());
    return outcome;
}

// The streamed counterpart of WholeRead. Entries are added as they arrive, so those given before
// an error stay in the outcome, unlike in a whole read.
ReadOutcome StreamedRead(const std::string& AText, TMVFHIRReadMode AMode) {
    ReadOutcome outcome;
    std::istringstream stream(AText);
    // The options are filled by position: release, then mode, and in other tests a third value,
    // the bound on an entry's bytes.
    BundleStreamReader reader(stream, "table.json", {fverSTU3, AMode});
    try {
        StreamedEntry entry;
        while (reader.Next(entry)) {
            EXPECT_NE(entry.Entry, nullptr) << entry.Index;
            outcome.entries.push_back(std::to_string(entry.Index) + " " + (entry.Entry ? entry.Entry->AsString() : "null"));
        }
    } catch (const EMVFHIRReaderError& e) {
        outcome.error = e.Path();
    }
    // Issues() holds no more than MaxIssues, so comparing it with a whole read's list needs texts
    // whose issues stay within the default bound.
    for (const TMVFHIRReadIssue& issue : reader.Issues()) outcome.issues.push_back(issue.Text());
    std::sort(outcome.issues.begin(), outcome.issues.end());
    return outcome;
}

// UTF-8 text as UTF-16 with its byte-order mark.
std::string AsUTF16(std::string_view AText, bool ABigEndian) {
    // Both marks are the code unit FEFF, written high byte first or low byte first.
    std::string out = ABigEndian ? "\xFE\xFF" : "\xFF\xFE";
    // Appends one 16-bit unit in the chosen byte order: 00C5 becomes 00 C5 big-endian and C5 00
    // little-endian. Larger code points must be split before they get here.
    auto unit = [&](char32_t AUnit) {
        const char high = static_cast<char>(AUnit >> 8), low = static_cast<char>(AUnit & 0xFF);
        out += ABigEndian ? high : low;
        out += ABigEndian ? low : high;
    };
    // The step is taken inside the body, by the length of each character. The text must be valid
    // UTF-8, as continuation bytes are read on the lead byte's word alone.
    for (std::size_t i = 0; i < AText.size();) {
        const auto lead = static_cast<unsigned char>(AText[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The lead byte gives its low bits and each continuation byte six more. For Å, C3 85: C3 &
        // 1F is 3, and 3 << 6 | 5 is C5.
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(AText[i + k]) & 0x3F);
        i += length;
        // Code points past FFFF need a surrogate pair. For 😀, 1F600 less 10000 is F600; its top
        // bits, 3D, give D83D and its low ten bits, 200, give DE00.
        if (code >= 0x10000) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

// Streamed and whole reads give the same entries at the same positions and
// the same issues, in both modes: entries the whole read leaves out (empty,
// null, not objects), an entry member that is not an array, escapes in names
// and in the type, other text encodings, and official examples.
TEST_F(BundleStream, StreamedAndWholeReadsAgree) {
    // The name has a two-byte and a four-byte UTF-8 character, so the UTF-16 forms of these texts
    // hold both a single unit and a surrogate pair.
    const std::string patient = R"({"fullUrl":"urn:uuid:2","resource":{"resourceType":"Patient","id":"p","name":[{"family":"Åkesson 😀"}]}})";
    std::vector<std::string> texts = {
        R"({"resourceType":"Bundle","entry":[{"fullUrl":"urn:uuid:1"},{},{"fullUrl":"urn:uuid:3"}]})",
        R"({"resourceType":"Bundle","entry":[{},{},{"fullUrl":"urn:uuid:3"},{}]})",
        R"({"resourceType":"Bundle","type":"collection","entry":[null,)" + patient + R"(,{"fullUrl":null}]})",
        R"({"resourceType":"Bundle","entry":[1,"x",[],)" + patient + "]}",
        R"({"resourceType":"Bundle","entry":[1]})",
        R"({"resourceType":"Bundle","entry":{}})",
        R"({"resourceType":"Bundle","entry":"x","type":"collection"})",
        R"({"resourceType":"Bundle","entry":)" + patient + "}",
        R"({"resourceType":"Bundle","entry":null,"type":"collection"})",
        R"({"resourceType":"Bundle","entry":[)" + patient + R"(],"entry":[{"fullUrl":"urn:uuid:9"}]})",
        R"({"resourceType":"Bun\u0064le","type":"collection","entry":[)" + patient + "]}",
        R"({"resourceType":"Bundle","\u0065ntry":[)" + patient + R"(],"\u0074ype":"collection"})",
        R"({"type":"collection","colour":"red","entry":[{"fullUrl":"urn:uuid:1","resource":{"resourceType":"Patient","hue":1}}],"resourceType":"Bundle"})",
        R"({"resourceType":"Bundle","entry":[{"fullUrl":"urn:uuid:1","resource":{"resourceType":"Patient"}}]})",
    };
    // An example that is not on disk is left out; the texts above are compared either way.
    for (const char* name : {"patient-examples-cypress-template.json", "bundle-example.json",
                             "document-example-dischargesummary.json", "bundle-transaction.json"})
        if (std::filesystem::exists(mvtest::ExamplesDir("json") / name))
            texts.push_back(mvtest::ReadFile(mvtest::ExamplesDir("json") / name));
    // Taken before the loop adds to texts: a loop bounded by texts.size() would go on to re-encode
    // its own output and never end.
    const std::size_t plain = texts.size();
    for (std::size_t i = 0; i < plain; ++i)
        for (bool bigEndian : {false, true}) texts.push_back(AsUTF16(texts[i], bigEndian));
    for (const std::string& text : texts) {
        const std::string label = text.substr(0, 160);
        const ReadOutcome whole = WholeRead(text, frmLenient);
        const ReadOutcome streamed = StreamedRead(text, frmLenient);
        EXPECT_EQ(streamed.entries, whole.entries) << label;
        EXPECT_EQ(streamed.issues, whole.issues) << label;
        EXPECT_EQ(streamed.error, whole.error) << label;
        // Strict: both raise or neither. The streamed reader raises at the
        // first issue it meets (the Bundle's own come after the entries'),
        // having given the entries before it.
        const ReadOutcome wholeStrict = WholeRead(text, frmStrict);
        const ReadOutcome streamedStrict = StreamedRead(text, frmStrict);
        // Only whether both raise is compared, not the path: the two readers may meet the issues
        // in a different order and so stop at different ones.
        EXPECT_EQ(streamedStrict.error.empty(), wholeStrict.error.empty()) << label;
        if (wholeStrict.error.empty()) {
            // Compared with the lenient whole read's entries, so this also shows that the mode
            // does not alter a text without errors.
            EXPECT_EQ(streamedStrict.entries, whole.entries) << label;
        } else {
            // The strict error must be one of the issues the lenient whole read listed. An issue's
            // text starts with its path and ": ", and including the separator stops a path from
            // matching a longer one that begins the same way.
            EXPECT_TRUE(std::any_of(whole.issues.begin(), whole.issues.end(), [&](const std::string& AIssue) {
                return AIssue.starts_with(streamedStrict.error + ": ");
            })) << label << ": " << streamedStrict.error;
        }
    }
}

// The issues kept are bounded; the rest are counted, or all handed on.
TEST_F(BundleStream, IssuesPastTheBoundAreCountedOrHandedOn) {
    // Each of the 40 patients has one unknown member and the Bundle has another, which makes 41
    // issues.
    std::string text = R"({"resourceType":"Bundle","type":"collection","entry":[)";
    for (int i = 0; i < 40; ++i)
        text += std::string(i ? "," : "") + R"({"resource":{"resourceType":"Patient","colour":"red"}})";
    text += R"(],"hue":1})";
    BundleStreamOptions bounded;
    bounded.MaxIssues = 4;
    std::istringstream stream(text);
    BundleStreamReader reader(stream, "many.json", bounded);
    StreamedEntry entry;
    int entries = 0;
    while (reader.Next(entry)) ++entries;
    EXPECT_EQ(entries, 40);
    ASSERT_EQ(reader.Issues().size(), 4u);
    // The first issues are the ones kept: with a bound of 4 they come from entries 0 to 3.
    EXPECT_EQ(reader.Issues()[3].Path, "Bundle.entry[3].resource.colour");
    // 41 issues less the 4 kept. Reaching the bound does not stop the read, as all 40 entries were
    // still given.
    EXPECT_EQ(reader.DroppedIssues(), 37);

    std::vector<std::string> handed;
    BundleStreamOptions handing;
    // With a handler set, every issue goes to it and none is kept or counted as dropped. The
    // lambda holds handed by reference, so handed must outlive the reader.
    handing.OnIssue = [&](const TMVFHIRReadIssue& AIssue) { handed.push_back(AIssue.Path); };
    std::istringstream again(text);
    BundleStreamReader all(again, "many.json", handing);
    while (all.Next(entry)) {
    }
    ASSERT_EQ(handed.size(), 41u);
    // The Bundle's own issue comes last, after those of its entries.
    EXPECT_EQ(handed.back(), "Bundle.hue");
    EXPECT_TRUE(all.Issues().empty());
    EXPECT_EQ(all.DroppedIssues(), 0);
}

// UTF-16 read in chunks: characters cut by a chunk's end (a surrogate pair
// split in two) read whole; cut text is refused.
TEST_F(BundleStream, UTF16AcrossChunks) {
    // Must equal the chunk size the reader uses. With another value the test could still pass, but
    // without a pair being cut.
    constexpr std::size_t kChunk = 64u << 10;  // the reader's
    for (bool bigEndian : {false, true}) {
        // Blanks before the entries move the first chunk's end into a pair.
        std::string text, encoded;
        // Each blank moves the later text by one unit, two bytes, until the unit that starts at
        // kChunk is the second half of a pair. The byte-order mark is two bytes and kChunk is
        // even, so a chunk's end falls between units, not inside one.
        for (std::size_t blanks = 0; blanks < 64; ++blanks) {
            text = R"({"resourceType":"Bundle",)" + std::string(blanks, ' ') + R"("type":"collection","entry":[)";
            for (int i = 0; i < 800; ++i)
                text += std::string(i ? "," : "") + R"({"resource":{"resourceType":"Patient","id":"p)" +
                        std::to_string(i) + R"(","name":[{"family":"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀Å"}]}})";
            text += "]}";
            encoded = AsUTF16(text, bigEndian);
            // The high byte of the unit at kChunk: its first byte in big-endian text, its second
            // in little-endian. DC to DF marks the second half of a pair; for 😀 it is DE.
            const auto second = static_cast<unsigned char>(encoded[kChunk + (bigEndian ? 0 : 1)]);
            if (second >= 0xDC && second <= 0xDF) break;
        }
        ASSERT_GT(encoded.size(), 2 * kChunk);
        // The loop may also end by running out of blanks, so the condition is checked again on the
        // text it left behind.
        const auto second = static_cast<unsigned char>(encoded[kChunk + (bigEndian ? 0 : 1)]);
        ASSERT_TRUE(second >= 0xDC && second <= 0xDF) << "no chunk end inside a pair";
        const ReadOutcome streamed = StreamedRead(encoded, frmStrict);
        EXPECT_EQ(streamed.error, "");
        EXPECT_EQ(streamed.entries.size(), 800u);
        // The reference is read from the UTF-8 text, so it does not depend on any UTF-16 decoding.
        EXPECT_EQ(streamed.entries, WholeRead(text, frmStrict).entries);
        // Both cuts leave half a code unit at the end: one byte less splits the closing brace,
        // three less drop the brace and split the bracket before it.
        for (std::size_t cut : {encoded.size() - 1, encoded.size() - 3}) {
            std::istringstream stream(encoded.substr(0, cut));
            BundleStreamReader reader(stream, "cut.json");
            StreamedEntry entry;
            EXPECT_THROW(while (reader.Next(entry)) {}, EMVFHIRReaderError) << cut;
        }
    }
}

TEST_F(BundleStream, GivesTheEntriesOfAWholeRead) {
    for (const char* name : {"patient-examples-cypress-template.json", "diagnosticreport-examples-general.json",
                             "bundle-example.json", "document-example-dischargesummary.json"}) {
        const std::string text = mvtest::ReadFile(mvtest::ExamplesDir("json") / name);
        auto whole = mvtest::FromJSON(text);
        std::unique_ptr<TMVFHIRObject> header;
        const auto entries = StreamedEntries(text, {}, &header);
        // Fatal on purpose: the loop below indexes both reads by the same count.
        ASSERT_EQ(static_cast<int>(entries.size()), whole->GetArrayLen("entry")) << name;
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i], whole->GetValue("entry(" + std::to_string(i + 1) + ")")->AsString()) << name << " " << i;
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->GetString("type/value"), whole->GetString("type/value")) << name;
        EXPECT_EQ(header->GetString("id/value"), whole->GetString("id/value")) << name;
        // The header carries the Bundle's other members but not the entries, which were already
        // handed out.
        EXPECT_EQ(header->GetArrayLen("entry"), 0);
    }
}

// Members after the entries, an empty entry list, and a resource per entry.
TEST_F(BundleStream, MembersAroundTheEntriesAndTheResources) {
    // The link's url holds brackets and an escaped quote, which must not be taken for structure
    // when the end of a value is looked for.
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
    ASSERT_TRUE(reader.Next(entry));
    // The same StreamedEntry is passed to each call, so Next must clear the Resource left from the
    // entry before.
    EXPECT_EQ(entry.Resource, nullptr);
    EXPECT_EQ(entry.Entry->GetString("fullUrl/value"), "urn:uuid:2");
    EXPECT_FALSE(reader.Next(entry));
    ASSERT_NE(reader.Header(), nullptr);
    EXPECT_EQ(reader.Header()->GetInteger("total/value"), 2);
    EXPECT_EQ(reader.Header()->GetString("link(1)/url/value"), "http://x/{}[]\"}");

    std::unique_ptr<TMVFHIRObject> header;
    // With no entries the first Next returns false, and the header must be there all the same.
    EXPECT_TRUE(StreamedEntries(R"({"resourceType":"Bundle","type":"searchset","entry":[]})", {}, &header).empty());
    EXPECT_EQ(header->GetString("type/value"), "searchset");

    // A byte-order mark, and strings ending in escaped backslashes and quotes.
    const auto tricky = StreamedEntries(
        "\xEF\xBB\xBF" R"({"resourceType":"Bundle","type":"collection","entry":[)"
        R"({"resource":{"resourceType":"Patient","id":"a","name":[{"family":"back\\"}]}},)"
        R"({"resource":{"resourceType":"Patient","id":"b","name":[{"family":"q\"}]\\"}]}}]})",
        {fverSTU3, frmStrict});
    // In the first name the quote after two backslashes ends the string; in the second, \" does
    // not, and the brackets after it are still text. Misjudging either would put the entry's end
    // in the wrong place.
    ASSERT_EQ(tricky.size(), 2u);
    EXPECT_NE(tricky[0].find(R"("family" : "back\\")"), std::string::npos) << tricky[0];
    EXPECT_NE(tricky[1].find(R"("family" : "q\"}]\\")"), std::string::npos) << tricky[1];
}

// The bound holds entry by entry: a Bundle far larger than the bound reads
// when each entry fits, and the entry that does not is named.
TEST_F(BundleStream, TheBoundIsOnEachEntryNotTheBundle) {
    // Each entry is 49 to 51 bytes long, under the bound of 64, while the whole text is over 8000
    // bytes.
    std::string text = R"({"resourceType":"Bundle","type":"collection","entry":[)";
    for (int i = 0; i < 200; ++i)
        text += std::string(i ? "," : "") + R"({"resource":{"resourceType":"Patient","id":"p)" + std::to_string(i) + R"("}})";
    text += "]}";
    ASSERT_GT(text.size(), 40u * 200);
    EXPECT_EQ(StreamedEntries(text, {fverSTU3, frmStrict, 64}).size(), 200u);

    // The first entry is 48 bytes and fits; the second has a family name of 100 characters and
    // cannot.
    const std::string large = R"({"resourceType":"Bundle","entry":[{"resource":{"resourceType":"Patient","id":"a"}},)"
                              R"({"resource":{"resourceType":"Patient","id":"b","name":[{"family":")" +
                              std::string(100, 'x') + R"("}]}}]})";
    std::istringstream stream(large);
    // Lenient mode does not soften the bound: an entry that is too long raises rather than
    // becoming an issue.
    BundleStreamReader reader(stream, "large.json", {fverSTU3, frmLenient, 64});
    StreamedEntry entry;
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
    // Default options read leniently, so the unknown member is recorded and the loop reaches the
    // end.
    BundleStreamReader lenient(stream, "issues.json");
    StreamedEntry entry;
    while (lenient.Next(entry)) {
    }
    ASSERT_EQ(lenient.Issues().size(), 1u);
    // The first 25 characters are the place of the resource. It comes from the second entry, so an
    // index counted afresh for each entry would show as 0 and fail.
    EXPECT_EQ(lenient.Issues()[0].Path.substr(0, 25), "Bundle.entry[1].resource.") << lenient.Issues()[0].Text();
    try {
        StreamedEntries(text, {fverSTU3, frmStrict});
        ADD_FAILURE() << "strict read the unknown member";
    } catch (const EMVFHIRReaderError& e) {
        EXPECT_EQ(e.Path().substr(0, 16), "Bundle.entry[1].") << e.what();
    }
}

// Never a part for the whole: a cut text raises after the entries before the
// cut, and so does every text that is no Bundle. (An entry member that is no
// array, items that are no objects and a second entry member are read as a
// whole read reads them: StreamedAndWholeReadsAgree.)
TEST_F(BundleStream, MalformedOrCutTextsRaise) {
    const std::string whole = R"({"resourceType":"Bundle","type":"collection","entry":[)"
                              R"({"resource":{"resourceType":"Patient","id":"a"}},)"
                              R"({"resource":{"resourceType":"Patient","id":"b"}}]})";
    // The cuts fall after the closing bracket, inside the second entry, inside the first, and
    // inside the first member name. In the first case both entries are complete, yet the missing
    // brace must still raise.
    for (std::size_t cut : {whole.size() - 1, whole.size() - 3, whole.size() / 2, std::size_t{10}}) {
        std::istringstream stream(whole.substr(0, cut));
        BundleStreamReader reader(stream, "cut.json");
        StreamedEntry entry;
        EXPECT_THROW(while (reader.Next(entry)) {}, EMVFHIRReaderError) << cut;
    }
    // A text that must be refused and a part of the message its error must contain.
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"resourceType":"Patient","entry":[]})", "not a Bundle"},
        {R"([{"resourceType":"Bundle"}])", "not a JSON object"},
        {R"({"resourceType":"Bundle","entry":[1,]})", "a value expected in Bundle.entry"},
        {R"({"resourceType":"Bundle","entry":[{}}]})", "',' or ']' expected after Bundle.entry[0]"},
        {R"({"resourceType":"Bundle","entry":[]} x)", "text after the Bundle"},
        {R"({"resourceType":"Bundle","entry":[{"resource":{"resourceType":"Patient","active":tru}}]})", "Bundle.entry[0]"},
        {R"({"type":"collection","entry":[]})", "resourceType"},
        {R"({"resourceType":"Bun\u0064les","entry":[]})", "not a Bundle"},
        {R"({"resourceType":"Bundle","\x":[]})", "unknown escape"},
    };
    // StreamedEntries reads to the end, so errors that show only after the last entry, such as
    // trailing text or a missing resourceType, are reached as well.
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
