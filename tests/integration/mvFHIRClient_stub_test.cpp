// The FHIR client against a tiny local stub server, for answers a real
// server rarely gives.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "mvfhir/mvFHIRClient.h"

using namespace mv;

namespace {

struct Recorded {
    std::string method;
    std::string target;
    std::string contentType;
    std::string accept;
    std::string body;
};

// A stub answering every request with the next canned response.
class StubServer {
public:
    StubServer() {
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex_);
            std::string target = request.path;
            if (!request.params.empty()) {
                target += "?";
                bool first = true;
                for (const auto& [name, value] : request.params) {
                    target += (first ? "" : "&") + name + "=" + value;
                    first = false;
                }
            }
            recorded_.push_back({request.method, target, request.get_header_value("Content-Type"),
                                 request.get_header_value("Accept"), request.body});
            response.status = status_;
            for (const auto& [name, value] : headers_) response.set_header(name, value);
            if (!body_.empty()) response.set_content(body_, "application/fhir+json");
        };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        server_.Put(".*", handler);
        server_.Delete(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StubServer() {
        server_.stop();
        thread_.join();
    }
    void Answer(int status, std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        headers_ = std::move(headers);
        body_ = std::move(body);
    }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fhir/"; }
    Recorded Last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return recorded_.back();
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::vector<Recorded> recorded_;
};

class StubInteractions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!GlobalFHIRLibrary()->GetType("Patient", fverSTU3, "")) GlobalFHIRLibrary()->LoadFromFile("MVFRSTU3.MVL");
    }
    void SetUp() override {
        client.set_URL(stub.Base());
        client.set_IndyHttp(&http);
    }
    StubServer stub;
    TMVHttp http;
    TmvFHIRClient client;
};

TEST_F(StubInteractions, CreateTakesTheIdFromLocation) {
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* id;
    };
    const Case cases[] = {
        {201, {{"Location", stub.Base() + "Patient/123/_history/1"}}, "123"},
        {201, {{"Location", stub.Base() + "patient/123/_history/1"}}, "123"},
        {201, {}, ""},
        {201, {{"Location", stub.Base() + "Patient"}}, ""},
        {400, {{"Location", stub.Base() + "Patient/9"}}, ""},
    };
    for (const auto& c : cases) {
        stub.Answer(c.status, c.headers);
        EXPECT_EQ(client.CreateResource("Patient", "{}"), c.id);
        EXPECT_EQ(client.LastResponseCode(), c.status);
    }
    Recorded last = stub.Last();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.target, "/fhir/Patient?_format=json");
    EXPECT_EQ(last.contentType, "application/fhir+json; charset=utf-8");
    EXPECT_EQ(last.accept, "application/fhir+json");
}

TEST_F(StubInteractions, XMLCreatePostsFHIRXML) {
    client.set_EncodingFormat(ffmtXML);
    stub.Answer(201, {{"Location", stub.Base() + "Patient/7"}});
    TMVFHIRObject patient("Patient", fverSTU3, "");
    EXPECT_EQ(client.CreateResource(patient), "7");
    Recorded last = stub.Last();
    EXPECT_EQ(last.contentType, "application/fhir+xml; charset=utf-8");
    EXPECT_EQ(last.body, R"(<Patient xmlns="http://hl7.org/fhir"/>)");
    EXPECT_EQ(last.target, "/fhir/Patient?_format=xml");
    EXPECT_FALSE(patient.IsResource());
}

TEST_F(StubInteractions, ErrorStatusesAreRecordedNotRaised) {
    stub.Answer(404);
    EXPECT_EQ(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(client.LastResponseCode(), 404);
    EXPECT_EQ(client.LastResponseText(), "HTTP/1.1 404 Not Found");
    stub.Answer(404, {}, R"({"resourceType" : "OperationOutcome"})");
    EXPECT_EQ(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(client.LastResponseText(), R"({"resourceType" : "OperationOutcome"})");
}

TEST_F(StubInteractions, UpdateAndDeleteSucceedOnAny2xx) {
    TMVFHIRObject patient("Patient", fverSTU3, "");
    patient.SetString("id/value", "5");
    for (int status : {200, 201, 204}) {
        stub.Answer(status);
        EXPECT_TRUE(client.UpdateResource(patient)) << status;
        EXPECT_TRUE(client.DeleteResource("Patient", "5")) << status;
    }
    stub.Answer(412);
    EXPECT_FALSE(client.UpdateResource(patient));
    EXPECT_EQ(client.LastResponseCode(), 412);
    stub.Answer(200);
    EXPECT_TRUE(client.DeleteResource("Patient", TStringArray{"family=Smith&Jones"}));
    EXPECT_EQ(stub.Last().method, "DELETE");
    EXPECT_EQ(stub.Last().target, "/fhir/Patient?_format=json&family=Smith&Jones");  // decoded by the stub
}

TEST_F(StubInteractions, ReadIssuesOfAnAnswerAreKeptOrRaised) {
    const char* answer = R"({"resourceType" : "Patient", "id" : "1", "active" : "yes", "newElement" : 1})";
    stub.Answer(200, {}, answer);
    auto patient = client.ReadResource("Patient", "1");
    ASSERT_NE(patient, nullptr);
    ASSERT_EQ(client.LastReadIssues().size(), 2u);
    EXPECT_EQ(client.LastReadIssues()[0].Text(), "Patient.active: expected a boolean, found a string");
    EXPECT_EQ(client.LastReadIssues()[1].Text(), "Patient.newElement: unknown element");
    EXPECT_EQ(patient->AsJSON(), R"({"resourceType" : "Patient", "id" : "1", "newElement" : 1})");

    stub.Answer(404);
    EXPECT_EQ(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_TRUE(client.LastReadIssues().empty());

    client.set_ReadMode(frmStrict);
    stub.Answer(200, {}, answer);
    EXPECT_THROW(client.ReadResource("Patient", "1"), EMVFHIRReaderError);
    ASSERT_EQ(client.LastReadIssues().size(), 1u);  // the issue that stopped the read
    stub.Answer(200, {}, R"({"resourceType" : "Bundle", "entry" : [{"resource" : {"resourceType" : "Patient"})");
    EXPECT_THROW(client.Search("Patient", TStringArray{}), EMVFHIRReaderError);  // cut off: an error in any mode
}

TEST_F(StubInteractions, SearchAndReadURLs) {
    stub.Answer(200, {}, R"({"resourceType" : "Bundle", "type" : "searchset"})");
    auto bundle = client.Search("Patient", TStringArray{});
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->TypeName(), "Bundle");
    EXPECT_EQ(stub.Last().target, "/fhir/Patient?_format=json");
    client.ReadResourceV("Patient", "123", "2");
    EXPECT_EQ(stub.Last().target, "/fhir/Patient/123/_history/2?_format=json");
}

TEST(StubTransport, ATimeOutFiresAndKeepsTheLastStatus) {
    // A socket that accepts connections (the kernel's backlog) but never answers.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/fhir";

    StubServer stub;
    stub.Answer(404);
    TMVHttp http;
    http.set_TimeoutMs(500);
    TmvFHIRClient client(stub.Base());
    client.set_IndyHttp(&http);
    client.ReadResource("Patient", "1");
    ASSERT_EQ(client.LastResponseCode(), 404);
    client.set_URL(base);
    try {
        client.ReadResource("Patient", "1");
        FAIL() << "no time-out";
    } catch (const EMVHttpError& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(base), std::string::npos) << e.what();
    }
    EXPECT_EQ(client.LastResponseCode(), 404);
    ::close(listener);
}

TEST(StubTransport, AClosedPortRaisesATransportError) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);  // the port is now closed
    TMVHttp http;
    TmvFHIRClient client("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/fhir");
    client.set_IndyHttp(&http);
    EXPECT_THROW(client.CreateResource("Patient", "{}"), EMVHttpError);
    EXPECT_EQ(client.LastResponseCode(), 0);
}

}  // namespace
