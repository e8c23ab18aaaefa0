// Checks and small text helpers shared by the client's source files (not
// installed). Pure functions: safe on any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "mvfhir/mvFHIRObject.h"

namespace mv::detail {

// Percent-encodes one search parameter name or value: everything but the
// unreserved characters and FHIR's search syntax (, | : $).
std::string EncodeQueryComponent(std::string_view AText);
// "name=value" split at the first '='.
std::pair<std::string, std::string> SplitLine(const std::string& ALine);
bool IsASCIILetter(char c);
bool IsASCIILetterOrDigit(char c);
// Each returns its argument, or raises EMVError naming AOperation and
// saying nothing was sent.
const std::string& CheckedTypeName(const std::string& AName, const char* AOperation);
const std::string& CheckedPath(const std::string& APath, const char* AOperation);
const std::string& CheckedId(const std::string& AId, const std::string& AResourceName, const char* AOperation,
                             const char* AWhat = "id");
// Raises EMVError (AWhat names the interaction) for an empty list or a line
// without a name: a condition without parameters matches every resource.
void CheckNamedParams(const TStringArray& AParams, const std::string& AWhat);
// The resource's id, checked like CheckedId.
std::string ResourceId(const TMVFHIRObject& AResource, const char* AOperation);
// The media type without parameters, in lower case.
std::string BareMediaType(const std::string& AContentType);
bool FitsEncoding(const std::string& AMediaType, TMVFHIRFormat AEncoding);
// Raises EMVError when the resource's type has no loaded definition, or when
// it is of another release than the client speaks (AClientVersion) where
// both have definitions (an STU3 resource is not sent as R4, nor the other
// way round).
void CheckSendable(const TMVFHIRObject& AResource, TMVFHIRVersion AClientVersion);
// The type a path asks one resource of ("Type/id", "Type/id/_history/v"),
// else "".
std::string TypeAskedFor(const std::string& APath);
// The URL of the Bundle's first link with one of ARelations; "" without one.
std::string LinkURL(const TMVFHIRObject& ABundle, std::initializer_list<std::string_view> ARelations);
// An entry of a search page counts as a match unless its search mode says
// it is an included resource or an outcome.
bool IsMatch(const TMVObject& AEntry);

}  // namespace mv::detail
