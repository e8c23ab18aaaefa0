// Resources in and out of text and files, the encoding (JSON or XML) found
// from the content, the definitions of the release loaded when first needed.
//
// Thread safety: UseRelease loads definitions, which must happen before
// other threads use the registry: call it (or make the first FhirClient, or
// read the first file) on one thread first. Reading and writing afterwards
// are safe on any number of threads, each with its own objects.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mvfhir/mvFHIRObject.h"

namespace mv {

// Loads the release's definitions (LoadDefaultLibrary) unless they are
// loaded; EMVError for a release without definitions.
void UseRelease(TMVFHIRVersion ARelease);
// UseRelease for STU3 and R4, skipping a release whose definitions are not
// to be found (a build of one release); EMVError when neither is.
void UseEveryRelease();

// The release and FHIR type name of a typed class (TPatient, r4::TPatient).
template <class T>
TMVFHIRVersion ReleaseOf() {
    return T().FHIRVersion();
}
template <class T>
std::string TypeNameOf() {
    return T().TypeName();
}

// XML when the first character after blanks and a byte-order mark is '<',
// else JSON.
TMVFHIRFormat DetectFormat(std::string_view AText);

// A resource of any type read from JSON or XML text of ARelease (reader
// errors propagate: EMVFHIRReaderError and kin).
std::unique_ptr<TMVFHIRObject> ParseResource(std::string_view AText, TMVFHIRVersion ARelease = fverSTU3);
// The same from a file; EMVError naming the file when it cannot be read.
std::unique_ptr<TMVFHIRObject> ReadResourceFile(const std::string& APath, TMVFHIRVersion ARelease = fverSTU3);

// The resource as T (the release is T's); EMVError when the text holds
// another type.
std::unique_ptr<TMVFHIRObject> CheckedAs(std::unique_ptr<TMVFHIRObject> AResource, const std::string& AType);
template <class T>
std::unique_ptr<T> ParseResource(std::string_view AText) {
    std::unique_ptr<TMVFHIRObject> read = CheckedAs(ParseResource(AText, ReleaseOf<T>()), TypeNameOf<T>());
    return std::unique_ptr<T>(static_cast<T*>(read.release()));
}
template <class T>
std::unique_ptr<T> ReadResourceFile(const std::string& APath) {
    std::unique_ptr<TMVFHIRObject> read = CheckedAs(ReadResourceFile(APath, ReleaseOf<T>()), TypeNameOf<T>());
    return std::unique_ptr<T>(static_cast<T*>(read.release()));
}

// The resource as text of that encoding.
std::string ResourceText(const TMVFHIRObject& AResource, TMVFHIRFormat AFormat = ffmtJSON);
// Writes the resource to a file, as XML when the name ends in ".xml" (any
// letter case), else as JSON; EMVError naming the file when it cannot be
// written.
void WriteResourceFile(const TMVFHIRObject& AResource, const std::string& APath);
void WriteResourceFile(const TMVFHIRObject& AResource, const std::string& APath, TMVFHIRFormat AFormat);

}  // namespace mv
