// The transport against a local https server: what a redirect from it may
// and may not do.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mvfhir/mvFHIRClient.h"
#include "stub_server.h"

using namespace mv;

namespace {

using mvtest::StubServer;

// An https server on 127.0.0.1 with a fresh self-signed certificate, giving
// one standing answer. Thread safety: the server answers on its own thread;
// Answer and Count may be called from the test's thread at any time.
class TLSStub {
public:
    TLSStub() : key_(EVP_RSA_gen(2048)), cert_(X509_new()) {
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert_), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert_, name);
        X509_sign(cert_, key_, EVP_sha256());
        server_ = std::make_unique<httplib::SSLServer>(cert_, key_);
        server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
            response.status = status_;
            for (const auto& [name, value] : headers_) response.set_header(name, value);
            const bool metadata = request.path.ends_with("/metadata");
            response.set_content(metadata ? R"({"resourceType":"CapabilityStatement","status":"active",)"
                                            R"("date":"2020-01-01","kind":"instance","fhirVersion":"3.0.1"})"
                                          : R"({"resourceType":"Patient","id":"1"})",
                                 "application/fhir+json");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TLSStub() {
        server_->stop();
        thread_.join();
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    TLSStub(const TLSStub&) = delete;
    TLSStub& operator=(const TLSStub&) = delete;

    void Answer(int AStatus, std::vector<std::pair<std::string, std::string>> AHeaders) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = AStatus;
        headers_ = std::move(AHeaders);
    }
    std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/fhir/"; }
    // Writes the certificate, PEM-encoded, to APath.
    void WriteCertificate(const std::string& APath) const {
        FILE* file = std::fopen(APath.c_str(), "w");
        ASSERT_NE(file, nullptr);
        PEM_write_X509(file, cert_);
        std::fclose(file);
    }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    EVP_PKEY* key_;
    X509* cert_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;  // guards the answer and the count, used on both threads
    int status_ = 200;
    std::vector<std::pair<std::string, std::string>> headers_;
    int count_ = 0;
};

class TLSRedirects : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mvtest::LoadSTU3Definitions(); }
    void SetUp() override {
        http.set_FollowRedirects(true);
        http.set_VerifyTLS(false);  // the certificate is the test's own
        client.set_IndyHttp(&http);
        client.set_URL(secure.Base());
        client.set_BearerToken("tok");
    }
    TLSStub secure;
    StubServer plain;
    TMVHttp http;
    TmvFHIRClient client;
};

TEST_F(TLSRedirects, AnHttpsAnswerIsRead) {
    ASSERT_NE(client.ReadResource("Patient", "1"), nullptr);
    EXPECT_EQ(secure.Count(), 1);
}

// From https to plain http the answer could be anyone's: refused, nothing sent there.
TEST_F(TLSRedirects, ARedirectFromHttpsToHttpIsRefused) {
    plain.Answer(200, {}, R"({"resourceType":"Patient","id":"1"})");
    secure.Answer(302, {{"Location", plain.Base() + "Patient/1"}});
    try {
        client.ReadResource("Patient", "1");
        ADD_FAILURE() << "the plain answer was taken";
    } catch (const EMVHttpError& e) {
        EXPECT_NE(std::string(e.what()).find("leaves https for plain http"), std::string::npos) << e.what();
    }
    EXPECT_EQ(plain.Count(), 0u);
    EXPECT_EQ(secure.Count(), 1);
}

// A chain that reaches https and then leaves it is refused at that hop.
TEST_F(TLSRedirects, ARedirectBackToHttpAfterAnHttpsHopIsRefused) {
    plain.Answer(200, {}, R"({"resourceType":"Patient","id":"1"})");
    plain.Queue({302, {{"Location", secure.Base() + "Patient/1"}}, ""});
    secure.Answer(302, {{"Location", plain.Base() + "Patient/1"}});
    client.set_URL(plain.Base());
    try {
        client.ReadResource("Patient", "1");
        ADD_FAILURE() << "the plain answer was taken";
    } catch (const EMVHttpError& e) {
        EXPECT_NE(std::string(e.what()).find("leaves https for plain http"), std::string::npos) << e.what();
    }
    EXPECT_EQ(plain.Count(), 1u);
    EXPECT_EQ(secure.Count(), 1);
}

// The command line verifies TLS: the stub's own certificate is trusted only
// when --cacert names it.
TEST(TLSCommandLine, ACABundleGivenIsTrusted) {
    mvtest::LoadSTU3Definitions();
    TLSStub secure;
    const std::string dir = ::testing::TempDir();
    const std::string certificate = dir + "mvfhir_tls_cert.pem";
    secure.WriteCertificate(certificate);
    auto run = [&](const std::string& AOptions) {
        const std::string command = "env -u CURL_CA_BUNDLE -u SSL_CERT_FILE " + std::string(MV_CLI_PATH) +
                                    " --server " + secure.Base() + " " + AOptions + " read Patient/1 > " + dir +
                                    "mvfhir_tls_out 2>&1 < /dev/null";
        const int raw = std::system(command.c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    EXPECT_EQ(run("--cacert " + certificate), 0);
    EXPECT_NE(run(""), 0);
    std::filesystem::remove(certificate);
    std::filesystem::remove(dir + "mvfhir_tls_out");
}

}  // namespace
