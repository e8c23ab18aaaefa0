// The member probes: for each member of a class, what its typed accessor
// yields, generated from the same definitions as the classes
// (mvFhir_stu3_probes.cpp, written by mvfhir_classgen).
#pragma once

#include <vector>

#include "mvfhir/mvFhir_stu3_support.h"

namespace mvtest {

struct TMemberProbe {
    const char* Type;         // the FHIR type of the class
    const char* Member;       // the FHIR member name
    const char* Alternative;  // a choice alternative's FHIR type, for its own accessor; else nullptr
    // What the accessor yields: the element or object; for an array member,
    // the view's item AIndex.
    const mv::TMVValue* (*Read)(mv::TMVFHIRObject& AObject, int AIndex);
    // Arrays: the view's Count; nullptr for other members.
    int (*Count)(mv::TMVFHIRObject& AObject);
    // Value properties: writes what the property reads back through its
    // setter, when the element holds a value; nullptr for other members.
    void (*Rewrite)(mv::TMVFHIRObject& AObject);
};

const std::vector<TMemberProbe>& MemberProbes();

template <class T>
T& As(mv::TMVFHIRObject& AObject) {
    return dynamic_cast<T&>(AObject);
}

inline bool HasValue(const mv::TPrimitive* AElement) { return AElement && AElement->HasValue(); }

}  // namespace mvtest
