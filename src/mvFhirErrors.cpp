// Error statuses as exceptions.
#include "mvfhir/mvFhirErrors.h"

#include "mvfhir/mvFhirFiles.h"
#include "mvfhir/mvHttp.h"

namespace mv {

namespace {

// The FHIR OperationOutcome ABody is, or nullptr when it is something else
// (an HTML page, a status line, another resource, text that does not read).
std::shared_ptr<const TMVFHIRObject> OutcomeOf(const std::string& ABody, TMVFHIRVersion AVersion) {
    // A blank body or a release without a library cannot give an outcome, so parsing is not
    // attempted.
    if (ABody.find_first_not_of(" \t\r\n") == std::string::npos || !TMVFHIRLibraryHelper::HasLibrary(AVersion))
        return nullptr;
    try {
        std::unique_ptr<TMVFHIRObject> read =
            GlobalFHIRLibrary()->CreateResource("", AVersion, "", ABody, DetectFormat(ABody));
        // A resource of another type falls through to nullptr. The shared pointer lets copies of
        // the exception share one outcome.
        if (read && read->TypeName() == "OperationOutcome") return std::shared_ptr<const TMVFHIRObject>(std::move(read));
    } catch (const std::exception&) {
        // Not a resource: the body stays as text.
    }
    return nullptr;
}

std::string Message(int AStatus, const std::string& AMethod, const std::string& AURL, const std::string& ADiagnostics) {
    std::string message = AMethod + " " + AURL + " answered " + std::to_string(AStatus);
    // Caps the server's text at 500 bytes to keep the message short; Diagnostics() still returns
    // it in full.
    if (!ADiagnostics.empty()) message += ": " + ADiagnostics.substr(0, 500);
    return message;
}

// Returns the first non-empty text, preferring diagnostics to details.text within an issue. If the
// first issue has neither and the second has only details.text, the second one's text is returned.
// A null outcome gives an empty string.
std::string FirstDiagnostics(const TMVFHIRObject* AOutcome) {
    if (!AOutcome) return {};
    const TMVArray* issues = AOutcome->GetArray("issue");
    for (int i = 0; issues && i < issues->Count(); ++i)
        if (auto* issue = dynamic_cast<const TMVObject*>(issues->GetItem(i))) {
            std::string text = issue->GetString("diagnostics/value");
            if (text.empty()) text = issue->GetString("details/text/value");
            if (!text.empty()) return text;
        }
    return {};
}

}  // namespace

// The base class is initialised before the members, so Message reads the strings before they are
// moved from.
FhirStatusError::FhirStatusError(int AStatus, std::string AMethod, std::string AURL, std::string ABody,
                                 std::shared_ptr<const TMVFHIRObject> AOutcome)
    : EMVError(Message(AStatus, AMethod, AURL, FirstDiagnostics(AOutcome.get()))),
      FStatus(AStatus),
      FMethod(std::move(AMethod)),
      FURL(std::move(AURL)),
      FBody(std::move(ABody)),
      FOutcome(std::move(AOutcome)) {}

std::string FhirStatusError::Diagnostics() const { return FirstDiagnostics(FOutcome.get()); }

// Never returns: every branch throws, whatever the status. The outcome is read first so that each
// exception type carries it.
void RaiseStatusError(int AStatus, const std::string& AMethod, const std::string& AURL, const std::string& ABody,
                      TMVFHIRVersion AVersion) {
    std::shared_ptr<const TMVFHIRObject> outcome = OutcomeOf(ABody, AVersion);
    // Both the exception's message and its stored URL get the masked form, not AURL.
    const std::string url = TMVHttp::MaskedURL(AURL);
    switch (AStatus) {
        case 404:
            throw NotFound(AStatus, AMethod, url, ABody, outcome);
        case 410:
            throw Gone(AStatus, AMethod, url, ABody, outcome);
        // A conflicting state (409) and a failed precondition (412) are reported as the same type.
        case 409:
        case 412:
            throw Conflict(AStatus, AMethod, url, ABody, outcome);
        case 422:
            throw Unprocessable(AStatus, AMethod, url, ABody, outcome);
        // Statuses without a type of their own, such as 500, keep their number in the general
        // error.
        default:
            throw FhirStatusError(AStatus, AMethod, url, ABody, outcome);
    }
}

}  // namespace mv
