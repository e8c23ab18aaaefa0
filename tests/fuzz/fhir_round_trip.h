// The check the FHIR reader targets share: whatever reads writes in both
// encodings, and what is written reads back and writes the same text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "mvfhir/mvFHIRObject.h"

namespace mvfuzz {

inline void Require(bool ACondition, const char* AWhat, const std::string& AText) {
    if (ACondition) return;
    std::fprintf(stderr, "%s:\n%s\n", AWhat, AText.c_str());
    std::abort();
}

inline void LoadDefinitionsOnce() {
    static const bool loaded = [] {
        mv::GlobalFHIRLibrary()->LoadFromFile(MV_DEFINITIONS_FILE);
        return true;
    }();
    (void)loaded;
}

// Reads AText; nullptr when the read raises.
inline std::unique_ptr<mv::TMVFHIRObject> ReadAs(std::string_view AText, mv::TMVFHIRFormat AFormat,
                                                 mv::TMVFHIRReadLog& ALog) {
    try {
        return mv::GlobalFHIRLibrary()->CreateResource("", mv::fverSTU3, "", AText, AFormat, &ALog);
    } catch (const mv::EMVError&) {
        return nullptr;
    }
}

// AText read as AFormat: when it reads, its JSON reads back and writes the
// same JSON, and its XML (which what reads without issue always writes)
// reads back and writes the same XML. Text that read without issue writes
// text that reads without issue (strictly), and the same resource through
// either encoding.
inline void CheckRoundTrip(std::string_view AText, mv::TMVFHIRFormat AFormat) {
    LoadDefinitionsOnce();
    mv::TMVFHIRReadLog log;
    std::unique_ptr<mv::TMVFHIRObject> resource = ReadAs(AText, AFormat, log);
    if (!resource) return;
    const bool clean = log.Issues().empty();
    const mv::TMVFHIRReadMode mode = clean ? mv::frmStrict : mv::frmLenient;

    const std::string json = resource->AsJSON();
    mv::TMVFHIRReadLog jsonLog(mode);
    std::unique_ptr<mv::TMVFHIRObject> fromJSON = ReadAs(json, mv::ffmtJSON, jsonLog);
    Require(fromJSON != nullptr, "the JSON written does not read back", json);
    Require(fromJSON->AsJSON() == json, "the JSON written, read and written again differs", json);

    std::string xml;
    try {
        xml = resource->AsXML();
    } catch (const mv::EMVError& e) {
        Require(!clean, "text that read without issue does not write as XML", json + "\n" + e.what());
        return;
    }
    mv::TMVFHIRReadLog xmlLog(mode);
    std::unique_ptr<mv::TMVFHIRObject> fromXML = ReadAs(xml, mv::ffmtXML, xmlLog);
    // A resource left without content FHIR XML carries (all of it kept from
    // JSON) is one empty element, which the XML reader refuses by design.
    if (!fromXML && !clean && xml.find('>') == xml.size() - 1) return;
    Require(fromXML != nullptr, "the XML written does not read back", xml);
    Require(fromXML->AsXML() == xml, "the XML written, read and written again differs", xml);
    if (!clean) return;
    // The same resource through either encoding. A narrative's XHTML is
    // compared as the XML writer prints it ("&quot;" and '"' are one text).
    const std::string throughXML = fromXML->AsJSON();
    mv::TMVFHIRReadLog backLog(mv::frmStrict);
    std::unique_ptr<mv::TMVFHIRObject> back = ReadAs(throughXML, mv::ffmtJSON, backLog);
    Require(back != nullptr, "the JSON of the XML read back does not read strictly", throughXML);
    Require(back->AsXML() == xml, "the resource through XML differs from the one written as JSON",
            json + "\n" + throughXML);
}

}  // namespace mvfuzz
