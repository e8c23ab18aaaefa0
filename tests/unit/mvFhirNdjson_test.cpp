// NDJSON: lines cut from bytes however they arrive, issues with their line,
// the line bound, and the writer's lines read back.
#include "mvfhir/mvFhirNdjson.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <limits>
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

// What a parser gives for AText pushed in the pieces APieces cuts (the
// lengths of all but the last), taking the complete lines after each push:
// the resources ("Patient/a"), the issues ("issue 2: ...") and an error that
// ends the read ("error 3: ...").
std::vector<std::string> Outcome(const std::string& AText, const std::vector<std::size_t>& APieces,
                                 NdjsonOptions AOptions) {
    NdjsonParser parser("text.ndjson", AOptions);
    std::vector<std::string> outcome;
    std::size_t issues = 0;
    auto take = [&] {
        while (auto resource = parser.Next()) {
            for (; issues < parser.Issues().size(); ++issues)
                outcome.push_back("issue " + parser.Issues()[issues].Text());
            outcome.push_back(resource->TypeName() + "/" + resource->GetString("id/value"));
        }
        for (; issues < parser.Issues().size(); ++issues) outcome.push_back("issue " + parser.Issues()[issues].Text());
    };
    try {
        std::size_t at = 0;
        for (std::size_t piece : APieces) {
            parser.Push(std::string_view(AText).substr(at, piece));
            at += piece;
            take();
        }
        parser.Push(std::string_view(AText).substr(at));
        take();
        parser.Finish();
        take();
        if (!parser.AtEnd()) outcome.push_back("not at the end");
    } catch (const NdjsonError& e) {
        for (; issues < parser.Issues().size(); ++issues) outcome.push_back("issue " + parser.Issues()[issues].Text());
        outcome.push_back("error " + std::string(e.what()));
    }
    return outcome;
}

std::string Joined(const std::vector<std::string>& AParts) {
    std::string text;
    for (const std::string& part : AParts) text += part + "\n";
    return text;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
    // Complete lines pushed with it are given first, and the long line keeps
    // its number; the parser then takes no more.
    {
        NdjsonParser parser("long.ndjson", {fverSTU3, frmLenient, 64});
        parser.Push(R"({"resourceType":"Patient","id":"1"})" "\n" R"({"resourceType":"Patient","id":"2"})" "\n" +
                    std::string(100, 'x'));
        EXPECT_NE(parser.Next(), nullptr);
        EXPECT_NE(parser.Next(), nullptr);
        for (int again = 0; again < 2; ++again) {
            try {
                parser.Next();
                ADD_FAILURE() << "a line of 100 bytes taken";
            } catch (const NdjsonError& e) {
                EXPECT_EQ(e.Place().Line, 3);
            }
        }
        EXPECT_THROW(parser.Push("\n"), NdjsonError);
        EXPECT_FALSE(parser.AtEnd());
    }
    // Exactly at the bound, with a CR LF, it is taken.
    const std::string line = R"({"resourceType":"Patient","id":")" + std::string(30, 'z') + "\"}";
    NdjsonParser parser("bound.ndjson", {fverSTU3, frmStrict, line.size()});
    parser.Push(line + "\r\n");
    EXPECT_NE(parser.Next(), nullptr);
    // The largest bound is no bound (no overflow in the check).
    NdjsonParser unbounded("unbounded.ndjson", {fverSTU3, frmStrict, std::numeric_limits<std::size_t>::max()});
    unbounded.Push(line);
    unbounded.Push("\r\n");
    EXPECT_NE(unbounded.Next(), nullptr);
}

// The same text gives the same resources, issues and errors whatever the
// pushes: at once, a byte at a time, and cut in two at every place. The bound
// counts a line's bytes without its line end and without the byte-order mark.
TEST_F(Ndjson, TheSameTextGivesTheSameAnswerHoweverItIsPushed) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string line40 = R"({"resourceType":"Patient","id":"abcdef"})";  // 40 bytes
    const std::string line41 = R"({"resourceType":"Patient","id":"abcdefg"})";
    ASSERT_EQ(line40.size(), 40u);
    const std::string a = R"({"resourceType":"Patient","id":"a"})";
    const std::string b = R"({"resourceType":"Patient","id":"b"})";
    const std::string unknown = R"({"resourceType":"Patient","x":1})";
    struct Case {
        std::string text;
        TMVFHIRReadMode mode;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {bom + line40 + "\n" + a + "\n", frmStrict, {"Patient/abcdef", "Patient/a"}},
        {bom + line40 + "\r\n" + a, frmStrict, {"Patient/abcdef", "Patient/a"}},
        {bom + line40, frmStrict, {"Patient/abcdef"}},
        {line40 + "\r", frmStrict, {"Patient/abcdef"}},
        {a + "\n" + b + "\n" + line41 + "\n" + a + "\n", frmLenient,
         {"Patient/a", "Patient/b", "error text.ndjson:3: a line longer than 40 bytes"}},
        {a + "\n\n" + bom + line41, frmLenient,
         {"Patient/a", "error text.ndjson:3: a line longer than 40 bytes"}},
        {a + "\n" + line40 + "\rx\n", frmLenient, {"Patient/a", "error text.ndjson:2: a line longer than 40 bytes"}},
        {unknown + "\n" + std::string(60, ' ') + "\n", frmLenient,
         {"issue text.ndjson:1: Patient.x: unknown element", "Patient/",
          "error text.ndjson:2: a line longer than 40 bytes"}},
        {a + "\n" + unknown + "\n" + line41, frmStrict,
         {"Patient/a", "error text.ndjson:2: Patient.x: unknown element"}},
    };
    for (const Case& c : cases) {
        const NdjsonOptions options{fverSTU3, c.mode, 40};
        const auto atOnce = Outcome(c.text, {}, options);
        EXPECT_EQ(Joined(atOnce), Joined(c.expected)) << c.text;
        EXPECT_EQ(Joined(Outcome(c.text, std::vector<std::size_t>(c.text.size(), 1), options)), Joined(atOnce))
            << "a byte at a time: " << c.text;
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut)
            EXPECT_EQ(Joined(Outcome(c.text, {cut}, options)), Joined(atOnce)) << "cut at " << cut << ": " << c.text;
    }
}

// A line of megabytes pushed in small pieces costs what the same bytes in
// short lines cost: each byte is looked at a bounded number of times (a
// rescan of the open line per push would take minutes here).
TEST_F(Ndjson, ALongLineIsReadInLinearTime) {
    const std::string line = R"({"resourceType":"Patient","id":"long","name":[{"family":")" + std::string(8u << 20, 'x') +
                             R"("}]})" "\n";
    NdjsonParser parser("long.ndjson");
    const double start = CpuSeconds();
    const double budget = 4.0;  // about 0.1 s are needed
    bool withinBudget = true;
    std::unique_ptr<TMVFHIRObject> resource;
    constexpr std::size_t kPiece = 1024;
    for (std::size_t at = 0; at < line.size() && withinBudget; at += kPiece) {
        parser.Push(std::string_view(line).substr(at, kPiece));
        auto taken = parser.Next();
        EXPECT_EQ(taken != nullptr, at + kPiece >= line.size()) << at;
        if (taken) resource = std::move(taken);
        withinBudget = CpuSeconds() - start < budget;
    }
    ASSERT_TRUE(withinBudget) << "more than " << budget << " s of CPU for a line of " << line.size() << " bytes";
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(resource->GetString("name(1)/family/value").size(), 8u << 20);
    EXPECT_LT(CpuSeconds() - start, budget);
}

// A line holding JSON that is not an object with a resourceType says so,
// with its line, instead of naming the reader's value kinds.
// Whether a line gave no resource is said by the issue (Refused), not to be
// guessed from its path: a line with an unknown element gives its resource.
TEST_F(Ndjson, AnIssueSaysWhetherItsLineGaveNoResource) {
    const std::string text = std::string("42\n") + R"({"resourceType":"Patient","bogus":1})" + "\n";
    NdjsonParser lenient("mixed.ndjson");
    lenient.Push(text);
    lenient.Finish();
    std::vector<std::string> types;
    while (auto resource = lenient.Next()) types.push_back(resource->TypeName());
    EXPECT_EQ(types, std::vector<std::string>{"Patient"});
    ASSERT_EQ(lenient.Issues().size(), 2u);
    EXPECT_TRUE(lenient.Issues()[0].Refused) << lenient.Issues()[0].Text();
    EXPECT_FALSE(lenient.Issues()[1].Refused) << lenient.Issues()[1].Text();
}

TEST_F(Ndjson, ALineThatIsNoResourceSaysWhy) {
    struct Case {
        const char* line;
        const char* message;
    };
    const Case cases[] = {
        {"42", "not a resource: the line holds a number, not a JSON object"},
        {R"("x")", "not a resource: the line holds a string, not a JSON object"},
        {"null", "not a resource: the line holds null, not a JSON object"},
        {"[1]", "not a resource: the line holds an array, not a JSON object"},
        {"not json", "not a resource: the line is not JSON ("},
        {"42 43", "not a resource: the line is not JSON ("},
        {"{}", "not a resource: the object has no resourceType"},
        {R"({"id":"x"})", "not a resource: the object has no resourceType"},
        {R"({"resourceType":""})", "not a resource: the object has no resourceType"},
    };
    for (const Case& c : cases) {
        const std::string text = R"({"resourceType":"Patient","id":"a"})" "\n" + std::string(c.line) + "\n";
        NdjsonParser lenient("no.ndjson");
        EXPECT_EQ(IdsPushedInPieces(text, text.size(), lenient), std::vector<std::string>{"Patient/a"}) << c.line;
        ASSERT_EQ(lenient.Issues().size(), 1u) << c.line;
        EXPECT_TRUE(lenient.Issues()[0].Text().starts_with("no.ndjson:2: " + std::string(c.message)))
            << c.line << ": " << lenient.Issues()[0].Text();
        EXPECT_TRUE(lenient.Issues()[0].Refused) << c.line;
        NdjsonParser strict("no.ndjson", {fverSTU3, frmStrict});
        strict.Push(text);
        strict.Finish();
        EXPECT_NE(strict.Next(), nullptr);
        try {
            strict.Next();
            ADD_FAILURE() << "strict took " << c.line;
        } catch (const NdjsonError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("no.ndjson:2: " + std::string(c.message)))
                << c.line << ": " << e.what();
        }
    }
}

// A long lenient read keeps the first issues up to the bound and counts the
// rest, or hands every one to the caller's function and keeps none.
TEST_F(Ndjson, IssuesPastTheBoundAreCountedOrHandedOn) {
    std::string text;
    for (int i = 1; i <= 50; ++i)
        text += R"({"resourceType":"Patient","id":"p)" + std::to_string(i) + R"(","colour":"red"})" "\n";
    text += "42\n";
    NdjsonOptions bounded;
    bounded.MaxIssues = 3;
    NdjsonParser parser("many.ndjson", bounded);
    EXPECT_EQ(IdsPushedInPieces(text, 7, parser).size(), 50u);
    ASSERT_EQ(parser.Issues().size(), 3u);
    EXPECT_EQ(parser.Issues()[2].Place.Line, 3);
    EXPECT_EQ(parser.DroppedIssues(), 48);

    std::vector<std::string> handed;
    NdjsonOptions handing;
    handing.MaxIssues = 3;
    handing.OnIssue = [&](const NdjsonIssue& AIssue) { handed.push_back(AIssue.Text()); };
    std::istringstream stream(text);
    NdjsonReader reader(stream, "many.ndjson", handing);
    int resources = 0;
    while (reader.Next()) ++resources;
    EXPECT_EQ(resources, 50);
    ASSERT_EQ(handed.size(), 51u);
    EXPECT_EQ(handed[49], "many.ndjson:50: Patient.colour: unknown element");
    EXPECT_EQ(handed[50], "many.ndjson:51: not a resource: the line holds a number, not a JSON object");
    EXPECT_TRUE(reader.Issues().empty());
    EXPECT_EQ(reader.DroppedIssues(), 0);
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
