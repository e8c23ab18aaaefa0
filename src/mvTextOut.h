// The writers' text: pieces are copied into a std::string through a cursor,
// with one check of room each, and the string grows by steps of at most
// kStep bytes beyond what is written (the string's own growth keeps its
// reallocations few). When the writer ends (an exception included), the
// string holds exactly what was written.
//
// Thread safety: a cursor and its string belong to one writer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "mvJSONTape.h"

namespace mv::detail {

class TTextOut {
public:
    explicit TTextOut(std::string& AText) : FText(AText), FSize(AText.size()) {}
    TTextOut(const TTextOut&) = delete;
    TTextOut& operator=(const TTextOut&) = delete;
    ~TTextOut() { FText.resize(FSize); }

    std::size_t Size() const { return FSize; }
    // What was written from AStart on.
    std::string_view WrittenFrom(std::size_t AStart) const { return {FText.data() + AStart, FSize - AStart}; }
    // Drops what was written from ASize on.
    void Truncate(std::size_t ASize) { FSize = ASize; }
    void Append(char AChar) {
        Room(1);
        FText[FSize++] = AChar;
    }
    void Append(std::string_view APiece) {
        if (APiece.empty()) return;  // may have no data at all: no memcpy then
        Room(APiece.size());
        std::memcpy(FText.data() + FSize, APiece.data(), APiece.size());
        FSize += APiece.size();
    }
    // A literal: its length is known here, so the copy is a few moves.
    template <std::size_t N>
    void Append(const char (&ALiteral)[N]) {
        Room(N - 1);
        std::memcpy(FText.data() + FSize, ALiteral, N - 1);
        FSize += N - 1;
    }
    // Room for ASize bytes, written through the cursor returned; Commit
    // takes the cursor where the writing ended.
    char* Claim(std::size_t ASize) {
        Room(ASize);
        return FText.data() + FSize;
    }
    void Commit(const char* AEnd) { FSize = static_cast<std::size_t>(AEnd - FText.data()); }
    // A value that writes itself into a std::string appends to the text.
    template <class TWrite>
    void AppendBy(TWrite AWrite) {
        FText.resize(FSize);
        AWrite(FText);
        FSize = FText.size();
    }

private:
    static constexpr std::size_t kStep = 4096;
    void Room(std::size_t ASize) {
        if (FText.size() - FSize < ASize) [[unlikely]]
            Grow(ASize);
    }
    [[gnu::noinline]] void Grow(std::size_t ASize) { FText.resize(FSize + std::max(ASize, kStep)); }

    std::string& FText;
    std::size_t FSize;
};

// Appends to a std::string as TTextOut does (for code that writes a piece
// here and there into a string it is given).
class TStringOut {
public:
    explicit TStringOut(std::string& AText) : FText(AText) {}
    void Append(char AChar) { FText += AChar; }
    void Append(std::string_view APiece) { FText.append(APiece); }

private:
    std::string& FText;
};

// AText as a JSON string, quoted, with '"', '\' and control characters
// escaped (the short forms where JSON has them, \u00XX otherwise).
template <class TOut>
void WriteJSONString(TOut& AOut, std::string_view AText) {
    AOut.Append('"');
    std::size_t runStart = 0;
    for (std::size_t i = EndOfPlainJSONRun(AText.data(), 0, AText.size()); i < AText.size();
         i = EndOfPlainJSONRun(AText.data(), i + 1, AText.size())) {
        const auto c = static_cast<unsigned char>(AText[i]);
        AOut.Append(AText.substr(runStart, i - runStart));
        runStart = i + 1;
        switch (c) {
            case '"': AOut.Append("\\\""); break;
            case '\\': AOut.Append("\\\\"); break;
            case '\b': AOut.Append("\\b"); break;
            case '\f': AOut.Append("\\f"); break;
            case '\n': AOut.Append("\\n"); break;
            case '\r': AOut.Append("\\r"); break;
            case '\t': AOut.Append("\\t"); break;
            default: {
                static constexpr char kHex[] = "0123456789ABCDEF";
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                AOut.Append(std::string_view(escape, sizeof escape));
            }
        }
    }
    AOut.Append(AText.substr(runStart));
    AOut.Append('"');
}

}  // namespace mv::detail
