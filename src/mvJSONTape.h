// A JSON text read once into a flat list of nodes (a tape), for the FHIR JSON
// reader: member names and strings without escapes are views into the text,
// so reading makes no object per value.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mvTextScan.h"
#include "mvfhir/mvObject.h"


namespace mv::detail {

// One JSON value. Containers are followed by their members or items, each
// with its own subtree; End is the position just past a node's subtree.
struct TJSONNode {
    // vtString, vtInteger (an integer token that fits int64), vtFloat (any
    // other number), vtBoolean, vtNull, vtObject or vtArray.
    TMVValueType Kind = vtNull;
    // The member name (decoded) of an object's member; empty otherwise.
    std::string_view Name;
    // Strings: the decoded text. Numbers: the token. Containers: their whole text.
    std::string_view Text;
    std::uint32_t Count = 0;
    std::uint32_t End = 0;
    bool Boolean = false;
};

class TJSONTape;

// The members or items of a container, in order.
class TJSONChildren {
public:
    class iterator {
    public:
        iterator(const TJSONNode* ABase, const TJSONNode* ANode, std::uint32_t ALeft)
            : FBase(ABase), FNode(ANode), FLeft(ALeft) {}
        const TJSONNode* operator*() const { return FNode; }
        iterator& operator++() {
            FNode = FBase + FNode->End;
            --FLeft;
            return *this;
        }
        bool operator!=(const iterator& AOther) const { return FLeft != AOther.FLeft; }

    private:
        const TJSONNode* FBase;
        const TJSONNode* FNode;
        std::uint32_t FLeft;
    };
    TJSONChildren(const TJSONNode* ABase, const TJSONNode* AContainer) : FBase(ABase), FContainer(AContainer) {}
    iterator begin() const { return {FBase, FContainer + 1, FContainer->Count}; }
    iterator end() const { return {FBase, nullptr, 0}; }

private:
    const TJSONNode* FBase;
    const TJSONNode* FContainer;
};

class TJSONTape {
public:
    // Whether the constructor checks that the text is UTF-8 (Checked: the
    // caller has, as DecodeByteOrderMark does).
    enum class TUTF8 { Check, Checked };

    // Reads AText, which must be one RFC 8259 JSON text, in one pass that
    // checks it as it builds the tape; raises EMVJSONError ("JSON syntax:
    // ...", naming where) for text that is not. AText must outlive the tape.
    explicit TJSONTape(std::string_view AText, TUTF8 AUTF8 = TUTF8::Check);
    TJSONTape(const TJSONTape&) = delete;
    TJSONTape& operator=(const TJSONTape&) = delete;

    // Checks AText as the constructor does, keeping nothing.
    static void Check(std::string_view AText);

    const TJSONNode* Root() const { return FNodes.data(); }
    TJSONChildren Children(const TJSONNode* AContainer) const { return {FNodes.data(), AContainer}; }
    // The first member of an object named AName; nullptr when none.
    const TJSONNode* Member(const TJSONNode* AObject, std::string_view AName) const;
    // Whether a string had a lone surrogate escape ("\ud800" without its low
    // half, or a low half alone), which decodes to U+FFFD: a string of the
    // tape (a node's Name or Text), checked by where its text is.
    bool HasLoneSurrogates() const { return !FLoneSurrogates.empty(); }
    bool HoldsLoneSurrogate(std::string_view AText) const {
        return !FLoneSurrogates.empty() && FLoneSurrogates.count(AText.data()) != 0;
    }

private:
    TJSONTape(std::string_view AText, TUTF8 AUTF8, bool AKeep);
    void Read(TUTF8 AUTF8);
    void Value(std::string_view AName, int ADepth);
    void Container(std::string_view AName, int ADepth, bool AIsObject);
    void Number(std::string_view AName);
    bool Literal(std::string_view AName);
    std::string_view String();
    // A node for the value starting here; its index (0 when nothing is kept).
    std::size_t Open(std::string_view AName);
    void Close(std::size_t AIndex, TMVValueType AKind, std::string_view AText, std::uint32_t ACount);
    // JSON's white space is all at or below ' ': a byte above it ends the
    // skip without a call, and so does the single space before or after a
    // ':' or ','.
    void SkipSpace() {
        if (FPos >= FText.size() || static_cast<unsigned char>(FText[FPos]) > ' ') return;
        if (FText[FPos] == ' ' && FPos + 1 < FText.size() && static_cast<unsigned char>(FText[FPos + 1]) > ' ') {
            ++FPos;
            return;
        }
        SkipSpaceRun();
    }
    void SkipSpaceRun();
    bool At(char c) const { return FPos < FText.size() && FText[FPos] == c; }
    bool Take(char c);
    void Expect(char c, const char* AWhat) {
        if (!At(c)) [[unlikely]]
            FailExpected(AWhat);
        ++FPos;
    }
    [[noreturn]] void FailExpected(const char* AWhat) const;
    [[noreturn]] void Fail(const std::string& AWhat, std::size_t AAt) const;
    [[noreturn]] void FailHere(const std::string& AWhat) const;

    std::string_view FText;
    std::size_t FPos = 0;
    // Off for Check: the text is only checked.
    bool FKeep;
    std::vector<TJSONNode> FNodes;
    // Decoded strings that had escapes (a deque keeps views into them valid).
    std::deque<std::string> FDecoded;
    // The texts of those of them that had a lone surrogate escape.
    std::unordered_set<const char*> FLoneSurrogates;
};

// The first byte from AAt on that ends a JSON string's plain run (a quote,
// a backslash or a control character), or ASize.
inline std::size_t EndOfPlainJSONRun(const char* AText, std::size_t AAt, std::size_t ASize) {
    return static_cast<std::size_t>(SkipPlainBytes<'"', '\\'>(AText + AAt, AText + ASize) - AText);
}

// A number node's value (0 for other nodes); FloatOf gives NaN for a number
// beyond double's range.
std::int64_t IntegerOf(const TJSONNode& ANode);
double FloatOf(const TJSONNode& ANode);

// Whether AText is a JSON number (RFC 8259):
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? (also FHIR's decimal syntax).
bool IsJSONNumberText(std::string_view AText);

}  // namespace mv::detail
