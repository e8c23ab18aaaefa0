// Error statuses of a FHIR server as exceptions: FhirStatusError and one
// class for each status a program usually handles on its own (NotFound,
// Gone, Conflict, Unprocessable). FhirClient raises them; the lower level
// (TmvFHIRClient) keeps reporting statuses through LastResponseCode().
//
// Thread safety: an error object is immutable once made; copies may travel
// between threads.
#pragma once

#include <memory>
#include <string>

#include "mvfhir/mvFHIRObject.h"

namespace mv {

// An error status (400 and above, or a 3xx where a resource was expected)
// answered by the server. The request is named by its method and URL, user
// information masked; the OperationOutcome the server sent with it is kept
// when the body was one.
class FhirStatusError : public EMVError {
public:
    FhirStatusError(int AStatus, std::string AMethod, std::string AURL, std::string ABody,
                    std::shared_ptr<const TMVFHIRObject> AOutcome);
    int Status() const { return FStatus; }
    const std::string& Method() const { return FMethod; }
    // The request's URL, user information masked.
    const std::string& URL() const { return FURL; }
    // The answer's body (or its status line when it had none).
    const std::string& Body() const { return FBody; }
    // The OperationOutcome of the answer, or nullptr; as the release's class
    // with OutcomeAs<TOperationOutcome>() or OutcomeAs<r4::TOperationOutcome>().
    const TMVFHIRObject* Outcome() const { return FOutcome.get(); }
    template <class TOutcome>
    const TOutcome* OutcomeAs() const {
        return dynamic_cast<const TOutcome*>(FOutcome.get());
    }
    // The first issue's diagnostics (else its details' text); "" without one.
    std::string Diagnostics() const;

private:
    int FStatus;
    std::string FMethod;
    std::string FURL;
    std::string FBody;
    std::shared_ptr<const TMVFHIRObject> FOutcome;
};

// 404: no resource of that type and id (or an unknown type).
class NotFound : public FhirStatusError {
public:
    using FhirStatusError::FhirStatusError;
};

// 410: the resource was deleted.
class Gone : public FhirStatusError {
public:
    using FhirStatusError::FhirStatusError;
};

// 409 or 412: the version given with If-Match is not the current one (FHIR
// answers 412; HAPI's JPA server 409), or the conditional write matched more
// than one resource.
class Conflict : public FhirStatusError {
public:
    using FhirStatusError::FhirStatusError;
};

// 422: the server refused the resource's content (a rule or profile broken).
class Unprocessable : public FhirStatusError {
public:
    using FhirStatusError::FhirStatusError;
};

// Raises the FhirStatusError class of AStatus. The OperationOutcome is read
// from ABody (in either encoding, as AVersion) when it is one; ABody that is
// something else is kept as text only. AURL is masked here.
[[noreturn]] void RaiseStatusError(int AStatus, const std::string& AMethod, const std::string& AURL,
                                   const std::string& ABody, TMVFHIRVersion AVersion);

}  // namespace mv
