// The command line's SMART logins and key pairs.
#include "mvfhir_smart.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "mvfhir/mvFhirSmartLaunch.h"

namespace mvcli {

namespace {

// The bundle is looked up once, here, and captured by value, so the returned callback doesn't
// depend on AOptions still existing when it is called.
std::function<void(mv::TMVHttp&)> HttpSetup(const Options& AOptions) {
    return [caBundle = CABundle(AOptions)](mv::TMVHttp& AHttp) { AHttp.set_CABundle(caBundle); };
}

// An empty path means no key file was named, which only Login lets through; BackendLogin has
// refused it by then.
void CheckKeyFile(const std::string& APath) {
    if (!APath.empty()) WarnIfShared(APath, "the key file");
}

// Writes AText to a new file of that mode; a file already there is an error.
void WriteNewFile(const std::string& APath, const std::string& AText, mode_t AMode) {
    // O_EXCL makes an existing name fail with EEXIST, even a symbolic link. The mode applies from
    // creation, so a 0600 key is never briefly readable by others; the umask can only narrow it.
    const int fd = ::open(APath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, AMode);
    if (fd < 0) throw mv::EMVError("cannot make " + APath + ": " + std::strerror(errno));
    std::size_t written = 0;
    // write may take fewer bytes than offered: if 1000 of 1700 go out, the next pass offers the
    // 700 from offset 1000. Empty text skips the loop and leaves an empty file.
    while (written < AText.size()) {
        const ssize_t n = ::write(fd, AText.data() + written, AText.size() - written);
        // A signal came before any byte was written, so the same range is offered again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, since close and unlink can overwrite errno before the message is built.
            const int error = errno;
            ::close(fd);
            ::unlink(APath.c_str());  // no half-written file left behind
            throw mv::EMVError("cannot write " + APath + ": " + std::strerror(error));
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so the file counts as written only
    // once this succeeds.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(APath.c_str());
        throw mv::EMVError("cannot write " + APath + ": " + std::strerror(error));
    }
}

// A value the server sent, printable and on its line (a line break or an
// escape sequence in it cannot forge another line), the token masked.
void PrintField(const char* AName, const std::string& AValue, const std::vector<std::string>& ASecrets) {
    if (!AValue.empty()) std::cout << AName << ": " << mv::PrintablePeerText(AValue, ASecrets) << '\n';
}

}  // namespace

std::shared_ptr<mv::SmartBackendAuth> BackendLogin(const Options& AOptions) {
    // Without a client id there is no login, but a key or kid given alone is refused rather than
    // silently ignored.
    if (AOptions.smartClientId.empty()) {
        if (!AOptions.smartKey.empty() || !AOptions.smartKid.empty())
            throw UsageError("--smart-key and --smart-kid need --smart-client-id");
        return nullptr;
    }
    if (AOptions.smartKey.empty()) throw UsageError("--smart-client-id needs --smart-key FILE (a private key)");
    if (!AOptions.bearerTokenFile.empty()) throw UsageError("takes --smart-client-id or --bearer-token-file, not both");
    CheckKeyFile(AOptions.smartKey);
    mv::SmartBackendOptions options{.clientId = AOptions.smartClientId, .keyFile = AOptions.smartKey};
    // Assigned only when given, so that an absent --smart-scope keeps the default of
    // SmartBackendOptions.
    if (!AOptions.smartScope.empty()) options.scope = AOptions.smartScope;
    options.kid = AOptions.smartKid;
    // The token is asked for with the first request, after the command has
    // checked its arguments.
    return std::make_shared<mv::SmartBackendAuth>(AOptions.server, options, HttpSetup(AOptions));
}

int Login(const Options& AOptions) {
    if (AOptions.server.empty()) throw UsageError("login needs --server URL or MVFHIR_SERVER");
    if (AOptions.smartClientId.empty()) throw UsageError("login needs --smart-client-id ID");
    if (!AOptions.arguments.empty()) throw UsageError("login takes options only, not \"" + AOptions.arguments[0] + "\"");
    CheckKeyFile(AOptions.smartKey);
    mv::SmartLaunchOptions options{.clientId = AOptions.smartClientId, .keyFile = AOptions.smartKey,
                                   .kid = AOptions.smartKid};
    if (!AOptions.smartScope.empty()) options.scope = AOptions.smartScope;
    const bool browser = !AOptions.noBrowser;
    // The address is printed before the browser is tried, so it is there with --no-browser too. It
    // goes to stderr, which leaves stdout to the fields printed below.
    options.openURL = [browser](const std::string& AURL) {
        std::cerr << "mvfhir: log in at " << AURL << std::endl;
        if (browser && !mv::OpenInSystemBrowser(AURL))
            std::cerr << "mvfhir: no browser could be started; open the address above yourself" << std::endl;
    };
    mv::SmartAppLaunch launch(AOptions.server, options, HttpSetup(AOptions));
    launch.Login();
    // Held only so that PrintField can mask the token should a server value contain it.
    std::vector<std::string> secrets = {launch.AccessToken()};
    PrintField("scope", launch.GrantedScope(), secrets);
    PrintField("patient", launch.Patient(), secrets);
    PrintField("encounter", launch.Encounter(), secrets);
    PrintField("fhirUser", launch.FhirUser(), secrets);
    // Has to follow the last PrintField, which needs the token for masking. Unlike a plain memset,
    // this wipe is not optimized away; it covers this copy only.
    OPENSSL_cleanse(secrets[0].data(), secrets[0].size());
    return 0;
}

int Keygen(const Options& AOptions) {
    if (AOptions.alg.empty() || AOptions.out.empty()) throw UsageError("keygen needs --alg RS384|ES384 and --out PREFIX");
    if (!AOptions.arguments.empty()) throw UsageError("keygen takes options only, not \"" + AOptions.arguments[0] + "\"");
    mv::JwsAlgorithm algorithm;
    try {
        algorithm = mv::JwsAlgorithmNamed(AOptions.alg);
    } catch (const mv::EMVError&) {
        // Rethrown as a usage error, so that a bad --alg is reported as a command line mistake.
        throw UsageError("keygen --alg is RS384 or ES384, not \"" + AOptions.alg + "\"");
    }
    mv::SigningKey key = mv::SigningKey::Generate(algorithm);
    const std::string publicSet = key.PublicJwkSet();
    const std::string privatePath = AOptions.out + ".pem";
    // The suffixes are appended as they are: --out keys/app gives keys/app.pem and
    // keys/app.jwks.json.
    const std::string publicPath = AOptions.out + ".jwks.json";
    WriteNewFile(privatePath, key.PrivatePem(), 0600);
    // Reached only once this run has created the private file, so removing that on failure never
    // deletes an older key. A public file that was already there stays untouched.
    try {
        WriteNewFile(publicPath, publicSet, 0644);
    } catch (...) {
        ::unlink(privatePath.c_str());  // no half of a pair left behind
        throw;
    }
    std::cerr << "mvfhir: wrote " << privatePath << " (private, mode 0600) and " << publicPath << " (kid "
              << key.Kid() << ")\n";
    // The set goes alone to stdout, so it can be redirected or piped without the note above.
    std::cout << publicSet;
    return 0;
}

}  // namespace mvcli
