// The FHIR release a server speaks, from its CapabilityStatement, compared
// with the client's.
#include "mvfhir/mvFHIRClient.h"

#include "mvFHIRClientChecks.h"

namespace mv {

using namespace detail;

namespace {

// A top-level member's text, matched by its exact name; "" when absent or
// not a string.
std::string MemberText(const TMVValue* AObject, std::string_view AName) {
    // The cast also turns a null pointer into null, so a missing root gives "" like a root that is
    // no object.
    const auto* object = dynamic_cast<const TMVObject*>(AObject);
    if (!object) return {};
    for (const auto& pair : object->StoredPairs())
        if (pair->Name() == AName) return std::string(StringValueText(pair->Value()));
    return {};
}

// The release a fhirVersion value ("4.0.1", or "4.0" alone) belongs to, for
// messages: "" when unknown.
std::string ReleaseOf(const std::string& AFhirVersion) {
    static const std::pair<std::string_view, const char*> kReleases[] = {
        {"0.0", "DSTU1"}, {"1.0", "DSTU2"}, {"3.0", "STU3"}, {"4.0", "R4"}, {"4.3", "R4B"}, {"5.0", "R5"}};
    for (const auto& [number, name] : kReleases)
        if (AFhirVersion.starts_with(number) &&
            (AFhirVersion.size() == number.size() || AFhirVersion[number.size()] == '.'))
            return name;
    return {};
}

}  // namespace

// Asks for the metadata once per base URL and keeps the answer. An error status gives fverUnknown
// and is not kept, so the next call asks again; a release the client does not read raises
// EMVError.
TMVFHIRVersion TmvFHIRClient::ServerVersion() {
    // The kept version counts only for the URL it came from; after a change of FURL the server is
    // asked anew.
    if (FServerVersion != fverUnknown && FServerVersionBase == FURL) return FServerVersion;
    const std::string text = HTTPGet(URLOf("metadata", {}));
    if (!IsSuccessResponse()) return fverUnknown;
    const std::string fhirVersion = CapabilityFhirVersion(text);
    const std::string release = ReleaseOf(fhirVersion);
    TMVFHIRVersion version = fverUnknown;
    if (release == "STU3") version = fverSTU3;
    if (release == "R4") version = fverR4;
    if (version == fverUnknown)
        throw EMVError("the server at " + TMVHttp::MaskedURL(FURL) + " speaks FHIR " + fhirVersion +
                       (release.empty() ? std::string() : " (" + release + ")") +
                       ", a release this client does not read (it reads 3.0.x as STU3 and 4.0.x as R4)");
    // Reached only with a known version, so a failed call leaves the kept pair as it was.
    FServerVersion = version;
    FServerVersionBase = FURL;
    return version;
}

// Has three outcomes: true for the same release, false when the server gave no successful answer,
// and EMVError when the releases differ.
bool TmvFHIRClient::CheckServerVersion() {
    const TMVFHIRVersion server = ServerVersion();
    if (server == fverUnknown) return false;
    if (server != FFhirVersion)
        throw EMVError("the server at " + TMVHttp::MaskedURL(FURL) + " speaks " + FHIRVersionName(server) +
                       " and the client " + FHIRVersionName(FFhirVersion) + ": its answers would be misread");
    return true;
}

// Reads the two members it needs straight from the XML or JSON, without building a typed resource,
// so it also works for releases whose definitions are not loaded.
std::string TmvFHIRClient::CapabilityFhirVersion(const std::string& AText) const {
    const std::string mediaType = BareMediaType(Transport().ResponseHeader("Content-Type"));
    const char* encoding = FEncodingFormat == ffmtXML ? "XML" : "JSON";
    // An absent Content-Type is let through, and the parsing below decides.
    if (!mediaType.empty() && !FitsEncoding(mediaType, FEncodingFormat))
        RaiseResponseError(AText, std::string("the media type is not FHIR ") + encoding);
    std::string type, fhirVersion;
    try {
        if (FEncodingFormat == ffmtXML) {
            TXMLDocument document = NewXMLDocument(AText);
            const pugi::xml_node root = document->document_element();
            type = root.name();
            // pugixml gives empty text for a missing child or attribute, so an absent fhirVersion
            // reaches the last check as "".
            fhirVersion = root.child("fhirVersion").attribute("value").value();
        } else {
            CheckStrictJSON(AText);
            TMVJSONReadOptions options;
            options.LiteralNames = true;
            std::size_t position = 0;
            const std::unique_ptr<TMVValue> root = ParseJSON(AText, position, options);
            type = MemberText(root.get(), "resourceType");
            fhirVersion = MemberText(root.get(), "fhirVersion");
        }
    } catch (const EMVError& e) {
        // Turns a parser's error into a response error that carries the body as well as the
        // reason.
        RaiseResponseError(AText, std::string("the body is not FHIR ") + encoding + ": " + e.what());
    }
    // DSTU2 servers answer with a Conformance resource.
    if (type != "CapabilityStatement" && type != "Conformance")
        RaiseResponseError(AText, "a CapabilityStatement was asked for, the answer is " +
                                      (type.empty() ? std::string("no resource") : "a " + type));
    // Without this check ServerVersion would report an unsupported release with no number in its
    // message.
    if (fhirVersion.empty()) RaiseResponseError(AText, "the CapabilityStatement names no fhirVersion");
    return fhirVersion;
}

}  // namespace mv
