#include <gtest/gtest.h>

#include "fhir_test_support.h"

#include <cmath>
#include <map>

namespace mvtest {

namespace {

std::map<std::string, const mv::TMVValue*> DataMembers(const mv::TMVObject& AObject) {
    std::map<std::string, const mv::TMVValue*> members;
    for (int i = 0; i < AObject.Count(); ++i) {
        const mv::TMVPair* pair = AObject.GetPair(i);
        if (!pair->Name().starts_with("_")) members[pair->Name()] = pair->Value();
    }
    return members;
}

bool IsNumber(const mv::TMVValue* AValue) {
    return AValue->ValueType() == mv::vtInteger || AValue->ValueType() == mv::vtFloat;
}

double NumberOf(const mv::TMVValue* AValue) {
    return AValue->ValueType() == mv::vtInteger ? static_cast<double>(AValue->AsInteger()) : AValue->AsFloat();
}

}  // namespace

std::string JSONDifference(const mv::TMVValue* A, const mv::TMVValue* B, const std::string& APath) {
    if (!A || !B) return (A == B) ? "" : APath + " (missing)";
    auto* objectA = dynamic_cast<const mv::TMVObject*>(A);
    auto* objectB = dynamic_cast<const mv::TMVObject*>(B);
    if (objectA || objectB) {
        if (!objectA || !objectB) return APath + " (object vs not)";
        auto membersA = DataMembers(*objectA);
        auto membersB = DataMembers(*objectB);
        for (const auto& [name, value] : membersA) {
            auto found = membersB.find(name);
            if (found == membersB.end()) return APath + "/" + name + " (lost)";
            std::string difference = JSONDifference(value, found->second, APath + "/" + name);
            if (!difference.empty()) return difference;
        }
        for (const auto& [name, value] : membersB)
            if (!membersA.count(name)) return APath + "/" + name + " (added)";
        return "";
    }
    auto* arrayA = dynamic_cast<const mv::TMVArray*>(A);
    auto* arrayB = dynamic_cast<const mv::TMVArray*>(B);
    if (arrayA || arrayB) {
        if (!arrayA || !arrayB) return APath + " (array vs not)";
        if (arrayA->Count() != arrayB->Count()) return APath + " (item count)";
        for (int i = 0; i < arrayA->Count(); ++i) {
            std::string difference =
                JSONDifference(arrayA->GetItem(i), arrayB->GetItem(i), APath + "(" + std::to_string(i + 1) + ")");
            if (!difference.empty()) return difference;
        }
        return "";
    }
    if (IsNumber(A) && IsNumber(B)) {
        double a = NumberOf(A), b = NumberOf(B);
        return std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(a)) ? "" : APath + " (number)";
    }
    if (A->ValueType() != B->ValueType() || A->AsString() != B->AsString())
        return APath + " (\"" + A->AsString() + "\" vs \"" + B->AsString() + "\")";
    return "";
}

}  // namespace mvtest
