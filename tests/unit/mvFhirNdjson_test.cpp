// NDJSON: lines cut from bytes however they arrive, issues with their line,
// the line bound, and the writer's lines read back.
#include "mvfhir/mvFhirNdjson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "fhir_test_support.h"

using namespace mv;

namespace {

void LoadReleases() {
    if (!GlobalFHIRLibrary()->GetType("Patient", fverSTU3, "")) GlobalFHIRLibrary()->LoadDefaultLibrary(fverSTU3);
    if (!GlobalFHIRLibrary()->GetType("Patient", fverR4, "")) GlobalFHIRLibrary()->LoadDefaultLibrary(fverR4);
}

// Every resource the parser gives for AText pushed APiece bytes at a time.
std::vector<std::string> IdsPushedInPieces(const std::string& AText, std::size_t APiece, NdjsonParser& AParser) {
    std::vector<std::string> ids;
    auto take = [&] {
        while (auto resource = AParser.Next()) ids.push_back(resource->TypeName() + "/" + resource->GetString("id/value"));
    };
    for (std::size_t at = 0; at < AText.size(); at += APiece) {
        AParser.Push(std::string_view(AText).substr(at, APiece));
        take();
    }
    AParser.Finish();
    take();
    EXPECT_TRUE(AParser.AtEnd());
    return ids;
}

class Ndjson : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LoadReleases(); }
};

TEST_F(Ndjson, LinesAreResourcesHoweverTheBytesArrive) {
    // A byte-order mark, CR LF and LF line ends, blank lines, a last line
    // without a line end, and a line end inside a string's escape.
    const std::string text = "\xEF\xBB\xBF{\"resourceType\":\"Patient\",\"id\":\"a\"}\r\n"
                             "\n"
                             "{\"resourceType\":\"Observation\",\"id\":\"b\",\"status\":\"final\",\"code\":{\"text\":\"x\\ny\"}}\n"
                             "   \r\n"
                             "{\"resourceType\":\"Patient\",\"id\":\"c\"}";
    const std::vector<std::string> expected{"Patient/a", "Observation/b", "Patient/c"};
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, text.size()}) {
        NdjsonParser parser("pieces.ndjson");
        EXPECT_EQ(IdsPushedInPieces(text, piece, parser), expected) << piece;
        EXPECT_EQ(parser.Lines(), 5);
        EXPECT_TRUE(parser.Issues().empty());
    }
}

// Each bad line: lenient records it with its line and reads on; strict
// raises with the line.
TEST_F(Ndjson, ABadLineIsReportedWithItsLine) {
    struct Case {
        const char* line;
        const char* path;     // of the issue
        bool givesResource;   // lenient: the line still gives its resource
    };
    const Case cases[] = {
        {R"({"resourceType":"Patient","id":"x","gender":)", "", false},              // not JSON
        {R"([{"resourceType":"Patient"}])", "", false},                               // not an object
        {R"({"resourceType":"NoSuchType","id":"x"})", "", false},                    // no resource type
        {R"({"id":"x"})", "", false},                                                  // no type
        {R"({"resourceType":"HumanName","family":"x"})", "", false},                 // a data type
        {R"({"resourceType":"Patient","id":"x","colour":"red"})", "Patient", true},  // an unknown member
    };
    for (const Case& c : cases) {
        const std::string text = std::string(R"({"resourceType":"Patient","id":"before"})") + "\n" + c.line +
                                 "\n" + R"({"resourceType":"Patient","id":"after"})" + "\n";
        NdjsonParser lenient("bad.ndjson");
        const auto ids = IdsPushedInPieces(text, text.size(), lenient);
        EXPECT_EQ(ids.size(), c.givesResource ? 3u : 2u) << c.line;
        EXPECT_EQ(ids.front(), "Patient/before");
        EXPECT_EQ(ids.back(), "Patient/after");
        ASSERT_EQ(lenient.Issues().size(), 1u) << c.line;
        EXPECT_EQ(lenient.Issues()[0].Place.Line, 2);
        EXPECT_EQ(lenient.Issues()[0].Text().substr(0, 13), "bad.ndjson:2:") << lenient.Issues()[0].Text();
        EXPECT_EQ(lenient.Issues()[0].Issue.Path.substr(0, std::string(c.path).size()), c.path);

        NdjsonParser strict("bad.ndjson", {fverSTU3, frmStrict});
        strict.Push(text);
        strict.Finish();
        EXPECT_NE(strict.Next(), nullptr);
        try {
            strict.Next();
            ADD_FAILURE() << "strict took " << c.line;
        } catch (const NdjsonError& e) {
            EXPECT_EQ(e.Place().Line, 2);
            EXPECT_EQ(std::string(e.what()).substr(0, 13), "bad.ndjson:2:") << e.what();
        }
    }
}

// A line past the bound raises as soon as its bytes pass it, in both modes,
// before the rest arrives.
TEST_F(Ndjson, ALineLongerThanTheBoundIsRefusedAsItArrives) {
    for (TMVFHIRReadMode mode : {frmLenient, frmStrict}) {
        NdjsonParser parser("long.ndjson", {fverSTU3, mode, 64});
        parser.Push(R"({"resourceType":"Patient","id":"short"})" "\n");
        EXPECT_NE(parser.Next(), nullptr);
        const std::string open = R"({"resourceType":"Patient","id":")" + std::string(20, 'x');
        parser.Push(open);
        try {
            parser.Push(std::string(40, 'y'));
            ADD_FAILURE() << "a line of " << open.size() + 40 << " bytes taken";
        } catch (const NdjsonError& e) {
            EXPECT_EQ(e.Place().Line, 2);
            EXPECT_NE(std::string(e.what()).find("longer than 64 bytes"), std::string::npos) << e.what();
        }
    }
    // Complete lines pushed with it do not shift the long line's number.
    try {
        NdjsonParser parser("long.ndjson", {fverSTU3, frmLenient, 64});
        parser.Push(R"({"resourceType":"Patient","id":"1"})" "\n" R"({"resourceType":"Patient","id":"2"})" "\n" +
                    std::string(100, 'x'));
        ADD_FAILURE() << "a line of 100 bytes taken";
    } catch (const NdjsonError& e) {
        EXPECT_EQ(e.Place().Line, 3);
    }
    // Exactly at the bound, with a CR LF, it is taken.
    const std::string line = R"({"resourceType":"Patient","id":")" + std::string(30, 'z') + "\"}";
    NdjsonParser parser("bound.ndjson", {fverSTU3, frmStrict, line.size()});
    parser.Push(line + "\r\n");
    EXPECT_NE(parser.Next(), nullptr);
}

TEST_F(Ndjson, WrittenLinesReadBackInBothReleases) {
    for (TMVFHIRVersion release : {fverSTU3, fverR4}) {
        const std::vector<std::string> texts{
            R"({"resourceType":"Patient","id":"p1","text":{"status":"generated","div":"<div xmlns=\"http://www.w3.org/1999/xhtml\">two\nlines</div>"},"name":[{"family":"Åkesson"}]})",
            R"({"resourceType":"Observation","id":"o1","status":"final","code":{"text":"w"},"valueQuantity":{"value":6.0}})",
        };
        std::stringstream stream;
        NdjsonWriter writer(stream);
        std::vector<std::string> written;
        for (const std::string& text : texts) {
            auto resource = GlobalFHIRLibrary()->CreateResource("", release, "", text, ffmtJSON);
            writer.Write(*resource);
            written.push_back(resource->AsString());
        }
        EXPECT_EQ(writer.Count(), 2);
        const std::string all = stream.str();
        EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2);

        NdjsonReader reader(stream, "memory", {release, frmStrict});
        for (const std::string& expected : written) {
            auto resource = reader.Next();
            ASSERT_NE(resource, nullptr);
            EXPECT_EQ(resource->FHIRVersion(), release);
            EXPECT_EQ(resource->AsString(), expected);
        }
        EXPECT_EQ(reader.Next(), nullptr);
        EXPECT_EQ(reader.Next(), nullptr);  // and stays at the end
    }
    auto name = GlobalFHIRLibrary()->CreateResource("HumanName", fverSTU3, "");
    std::stringstream stream;
    EXPECT_THROW(NdjsonWriter(stream).Write(*name), EMVError);
}

TEST_F(Ndjson, FilesAreReadInChunksAndAMissingOneIsAnError) {
    const auto path = std::filesystem::temp_directory_path() / "mvfhir-ndjson-test.ndjson";
    {
        std::ofstream file(path, std::ios::binary);
        NdjsonWriter writer(file);
        for (int i = 0; i < 3000; ++i) {  // about 250 KB: several chunks
            auto patient = GlobalFHIRLibrary()->CreateResource(
                "", fverR4, "", R"({"resourceType":"Patient","id":"n)" + std::to_string(i) + R"(","active":true})",
                ffmtJSON);
            writer.Write(*patient);
        }
    }
    NdjsonReader reader(path.string(), {fverR4});
    int count = 0;
    while (auto patient = reader.Next()) EXPECT_EQ(patient->GetString("id/value"), "n" + std::to_string(count++));
    EXPECT_EQ(count, 3000);
    EXPECT_EQ(reader.Lines(), 3000);
    std::filesystem::remove(path);
    EXPECT_THROW(NdjsonReader(path.string()), EMVError);
    // A stream that fails (not at its end) is an error, not an endless wait.
    std::istringstream failing("{}");
    failing.setstate(std::ios::failbit);
    NdjsonReader broken(failing, "failing");
    EXPECT_THROW(broken.Next(), EMVError);
}

}  // namespace
