// FHIR XML: the writer and the reader.
#include "mvfhir/mvFHIRObject.h"

namespace mv {

std::unique_ptr<TMVFHIRObject> TMVFHIRLibraryHelper::CreateResourceFromXML(const std::string&, TMVFHIRVersion,
                                                                           const std::string&, std::string_view) {
    throw EMVFHIRReaderError("FHIR XML reading is not available yet");
}

}  // namespace mv
