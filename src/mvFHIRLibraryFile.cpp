// The definitions library file: packing, expansion and loading.
#include <algorithm>
#include <array>
#include <charconv>
#include <istream>

#include "mvFHIRLibraryFile.h"
#include "mvJSONTape.h"
#include "mvfhir/mvFHIRObject.h"

namespace mv {

namespace {

constexpr unsigned char kFirstCode = 0x0F;

// The fragment each reserved code stands for, code 0x0F first.
constexpr std::array<std::string_view, 16> kFragments = {
    ", \"b\": ",    ", \"ct\": ", ", \"fields\":[", ", \"is\": ", ", \"mn\": ", ", \"mx\": ",
    "{ \"n\": ",    "{ \"nm\": ", ", \"nt\": ",     ", \"pt\": ", ", \"t\": ",  ", \"ty\": ",
    ", \"v\": ",    " }]},",      "true",           "false"};

// Letters rotate by 13 within their case, digits by 5: one-to-one, and its
// own inverse, so packing and expanding use the same table.
constexpr std::array<unsigned char, 256> BuildSubstitution() {
    std::array<unsigned char, 256> table{};
    for (int b = 0; b < 256; ++b) {
        int mapped = b;
        if (b >= 'a' && b <= 'z') mapped = 'a' + (b - 'a' + 13) % 26;
        if (b >= 'A' && b <= 'Z') mapped = 'A' + (b - 'A' + 13) % 26;
        if (b >= '0' && b <= '9') mapped = '0' + (b - '0' + 5) % 10;
        table[static_cast<std::size_t>(b)] = static_cast<unsigned char>(mapped);
    }
    return table;
}

constexpr std::array<unsigned char, 256> kSubstitution = BuildSubstitution();

bool IsCode(unsigned char AByte) { return AByte >= kFirstCode && AByte < kFirstCode + kFragments.size(); }

// The codes, in kFragments' order.
enum : unsigned char {
    kCodeB = kFirstCode, kCodeCt, kCodeFields, kCodeIs, kCodeMn, kCodeMx, kCodeN, kCodeNm, kCodeNt, kCodePt,
    kCodeT, kCodeTy, kCodeV, kCodeEnd, kCodeTrue, kCodeFalse
};

// What a packed byte is inside a string: a byte of text (printable ASCII,
// packed or not), the closing quote, the code of "true" or "false", or one
// that the packed form does not have there (another code, a control byte,
// non-ASCII, an escape).
enum : unsigned char { kStringText, kStringQuote, kStringWord, kStringOther };

constexpr std::array<unsigned char, 256> BuildStringBytes() {
    std::array<unsigned char, 256> table{};
    for (int b = 0; b < 256; ++b) {
        unsigned char kind = kStringText;
        if (b == '"') kind = kStringQuote;
        else if (b == kCodeTrue || b == kCodeFalse) kind = kStringWord;
        else if (b < 0x20 || b >= 0x7F || b == '\\') kind = kStringOther;
        table[static_cast<std::size_t>(b)] = kind;
    }
    return table;
}

constexpr std::array<unsigned char, 256> kStringBytes = BuildStringBytes();

// One record of a library in the packed form, its fields left packed.
struct TPackedRecord {
    std::string Name;      // "n"
    std::string Base;      // "b"
    int Version = 0;       // "v"
    std::string Kind;      // "t"
    std::string DataType;  // "pt"
    // From after the "fields" code through the bytes that close the record.
    std::string_view Fields;
    bool HasFields = false;
};

// Reads a library in the form the writer packs it, straight from the packed
// bytes: records and fields with exactly the writer's keys, in its order and
// spacing; strings of printable ASCII without escapes (where "true" or
// "false" stand in one, as their codes); integers of at most nine digits
// without leading zeros. Such text expands to JSON the general reader takes,
// into the same definitions. Each step returns false at the first byte that
// does not fit, and the loader then reads the file the general way (which
// gives the errors). Holds no state but its position: one per reading thread.
class TPackedReader {
public:
    explicit TPackedReader(std::string_view AText) : FText(AText) {}
    std::size_t Position() const { return FPosition; }

    bool Byte(unsigned char AByte) {
        if (FPosition >= FText.size() || static_cast<unsigned char>(FText[FPosition]) != AByte) return false;
        ++FPosition;
        return true;
    }

    // A string, decoded into AOut unless it is null.
    bool String(std::string* AOut) {
        if (!Byte('"')) return false;
        const std::size_t begin = FPosition;
        std::size_t words = 0;
        for (;; ++FPosition) {
            if (FPosition >= FText.size()) return false;
            const unsigned char kind = kStringBytes[static_cast<unsigned char>(FText[FPosition])];
            if (kind == kStringText) continue;
            if (kind == kStringQuote) break;
            if (kind == kStringOther) return false;
            ++words;
        }
        const std::string_view packed = FText.substr(begin, FPosition++ - begin);
        if (!AOut) return true;
        AOut->reserve(packed.size() + words * 4);
        for (char c : packed) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte == kCodeTrue || byte == kCodeFalse)
                AOut->append(kFragments[byte - kFirstCode]);
            else
                AOut->push_back(static_cast<char>(kSubstitution[byte]));
        }
        return true;
    }

    bool Integer(int* AOut) {
        const bool negative = Byte('-');
        int value = 0;
        int digits = 0;
        while (FPosition < FText.size()) {
            const unsigned char digit = kSubstitution[static_cast<unsigned char>(FText[FPosition])];
            if (digit < '0' || digit > '9') break;
            if ((digits > 0 && value == 0) || ++digits > 9) return false;  // a leading zero, or long
            value = value * 10 + (digit - '0');
            ++FPosition;
        }
        if (digits == 0) return false;
        if (AOut) *AOut = negative ? -value : value;
        return true;
    }

    bool Field(detail::TPackedField* AOut) {
        return Byte(kCodeNm) && String(AOut ? &AOut->Name : nullptr) && Byte(kCodeTy) &&
               String(AOut ? &AOut->Type : nullptr) && Byte(kCodeMn) && Integer(AOut ? &AOut->Min : nullptr) &&
               Byte(kCodeMx) && Integer(AOut ? &AOut->Max : nullptr) && Byte(kCodeNt) &&
               Integer(AOut ? &AOut->NodeType : nullptr) && Byte(kCodeIs) && (Byte(kCodeTrue) || Byte(kCodeFalse)) &&
               Byte(kCodeCt) && String(AOut ? &AOut->ChoiceType : nullptr);
    }

    // A record's fields, from after its "fields" code through the bytes that
    // close the record ("]}," or the code " }]},"); appended to AOut unless it
    // is null.
    bool Fields(std::vector<detail::TPackedField>* AOut) {
        if (Byte(']')) return Byte('}') && Byte(',');
        for (;;) {
            detail::TPackedField* field = nullptr;
            if (AOut) field = &AOut->emplace_back();
            if (!Field(field)) return false;
            if (Byte(kCodeEnd)) return true;
            if (!(Byte(' ') && Byte('}') && Byte(','))) return false;
        }
    }

    bool Record(TPackedRecord& AOut) {
        if (!(Byte(kCodeN) && String(&AOut.Name) && Byte(kCodeB) && String(&AOut.Base) && Byte(kCodeV) &&
              Integer(&AOut.Version) && Byte(kCodeT) && String(&AOut.Kind) && Byte(kCodePt) &&
              String(&AOut.DataType) && Byte(kCodeFields)))
            return false;
        const std::size_t begin = FPosition;
        AOut.HasFields = begin < FText.size() && FText[begin] != ']';
        if (!Fields(nullptr)) return false;
        AOut.Fields = FText.substr(begin, FPosition - begin);
        return true;
    }

    // The whole text: "[", the records (each ends with a comma), "]" and
    // nothing but white space after it. Each record is handed to AEach as it
    // is read (which may take its strings); false when the text is not all
    // in the packed form, however many records were handed on.
    template <class TEach>
    bool Records(TEach&& AEach) {
        if (!Byte('[')) return false;
        do {
            TPackedRecord record;
            if (!Record(record)) return false;
            AEach(record);
        } while (!Byte(']'));
        return FText.find_first_not_of(" \t\r\n", FPosition) == std::string_view::npos;
    }

private:
    std::string_view FText;
    std::size_t FPosition = 0;
};

using detail::TJSONNode;
using detail::TJSONTape;

[[noreturn]] void RaiseLibraryError(const std::string& AMessage) {
    throw EMVDefinitionsError("Definitions library: " + AMessage);
}

// A record member's text as the value model gives it ("" when missing).
std::string RecordText(const TJSONTape& ATape, const TJSONNode* ARecord, std::string_view AName) {
    const TJSONNode* member = ATape.Member(ARecord, AName);
    if (!member) return {};
    switch (member->Kind) {
        case vtString: return std::string(member->Text);
        case vtInteger: return FormatInteger(detail::IntegerOf(*member));
        case vtFloat: return std::string(member->Text);
        case vtBoolean: return member->Boolean ? "true" : "false";
        default: return {};
    }
}

std::string RecordLabel(int AIndex, const TJSONTape& ATape, const TJSONNode* ARecord) {
    std::string label = "record " + std::to_string(AIndex + 1);
    const std::string name = ARecord && ARecord->Kind == vtObject ? RecordText(ATape, ARecord, "n") : std::string();
    if (!name.empty()) label += " (\"" + name + "\")";
    return label;
}

// A definition with the record's own properties; its items are read from
// the record's fields on first use. The record's shape is checked here, so
// that reading them later cannot fail.
std::unique_ptr<TMVFHIRDefinition> DefinitionFromRecord(int AIndex, const TJSONTape& ATape, const TJSONNode* ARecord,
                                                        const std::shared_ptr<const std::string>& AText) {
    if (ARecord->Kind != vtObject) RaiseLibraryError(RecordLabel(AIndex, ATape, nullptr) + " is not an object");
    const TJSONNode* fields = ATape.Member(ARecord, "fields");
    if (!fields || fields->Kind != vtArray)
        RaiseLibraryError(RecordLabel(AIndex, ATape, ARecord) + " has no \"fields\" array");
    int number = 0;
    for (const TJSONNode* field : ATape.Children(fields)) {
        ++number;
        if (field->Kind != vtObject)
            RaiseLibraryError(RecordLabel(AIndex, ATape, ARecord) + ": field " + std::to_string(number) +
                              " is not an object");
        // Read later without a chance to fail: numbers must be integers.
        for (const TJSONNode* property : ATape.Children(field))
            if (property->Kind == vtFloat)
                RaiseLibraryError(RecordLabel(AIndex, ATape, ARecord) + ": field " + std::to_string(number) + " \"" +
                                  std::string(property->Name) + "\" is not an integer");
    }

    auto definition = std::make_unique<TMVFHIRDefinition>();
    definition->set_Name(RecordText(ATape, ARecord, "n"));
    definition->set_BaseTypeName(RecordText(ATape, ARecord, "b"));
    const TJSONNode* version = ATape.Member(ARecord, "v");
    definition->set_Version(static_cast<TMVFHIRVersion>((version ? detail::IntegerOf(*version) : 0) & 0xFF));
    definition->set_DefType(CharAt(RecordText(ATape, ARecord, "t"), 1));
    std::string dataType = RecordText(ATape, ARecord, "pt");
    if (!dataType.empty()) definition->set_DataType(dataType);
    if (fields->Count > 0) definition->set_PendingFields(AText, fields->Text, false);
    // Last, as registering sets it.
    definition->set_Schema(std::to_string(static_cast<int>(definition->Version())) + "_" + definition->Vendor() + "_");
    return definition;
}

// TypeKey of a name without vendor: "<version>__<name>".
std::string PackedTypeKey(std::string_view AName, TMVFHIRVersion AVersion) {
    char digits[4];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, static_cast<int>(AVersion));
    (void)error;  // a version is one byte: three digits at most
    std::string key;
    key.reserve(static_cast<std::size_t>(end - digits) + 2 + AName.size());
    key.append(digits, end).append("__").append(AName);
    return key;
}

// The whole stream, from its start.
std::string ReadLibraryBytes(std::istream& AStream) {
    AStream.clear();
    AStream.seekg(0);
    std::string bytes = ReadAllBytes(AStream);
    if (AStream.bad()) RaiseLibraryError("the stream could not be read");
    return bytes;
}

}  // namespace

std::string PackDefinitionsLibrary(std::string_view AText) {
    std::string packed;
    packed.reserve(AText.size() / 2);
    for (std::size_t pos = 0; pos < AText.size();) {
        std::size_t code = kFragments.size();
        std::size_t longest = 0;
        for (std::size_t c = 0; c < kFragments.size(); ++c) {
            if (kFragments[c].size() > longest && AText.substr(pos).starts_with(kFragments[c])) {
                code = c;
                longest = kFragments[c].size();
            }
        }
        if (code < kFragments.size()) {
            packed += static_cast<char>(kFirstCode + code);
            pos += longest;
            continue;
        }
        auto byte = static_cast<unsigned char>(AText[pos]);
        // A text byte that collides with a code cannot be packed unambiguously.
        if (IsCode(byte)) RaiseLibraryError("the text holds the reserved byte " + std::to_string(byte));
        packed += static_cast<char>(kSubstitution[byte]);
        ++pos;
    }
    return packed;
}

std::string ExpandDefinitionsLibrary(std::string_view APacked) {
    std::string expanded;
    expanded.reserve(APacked.size() * 3);
    for (char c : APacked) {
        unsigned char byte = kSubstitution[static_cast<unsigned char>(c)];
        if (IsCode(byte))
            expanded.append(kFragments[byte - kFirstCode]);
        else
            expanded += static_cast<char>(byte);
    }
    return expanded;
}

bool TMVFHIRLibraryHelper::LoadFromStream(std::istream& AStream) {
    LoadDefinitions(AStream, fverUnknown);
    return true;
}

void TMVFHIRLibraryHelper::LoadDefinitions(std::istream& AStream, TMVFHIRVersion AVersion) {
    auto packed = std::make_shared<const std::string>(ReadLibraryBytes(AStream));
    std::vector<TLoadedDefinition> definitions;

    // The whole text is checked before anything is registered; the records'
    // fields are read when their definitions are first used. A file in the
    // writer's packed form is read (and checked) as it is; any other is
    // expanded and read as JSON.
    // About one record per 240 packed bytes in the committed libraries.
    definitions.reserve(packed->size() / 200);
    const bool isPacked = TPackedReader(*packed).Records([&](TPackedRecord& ARecord) {
        const auto version = static_cast<TMVFHIRVersion>(ARecord.Version & 0xFF);
        std::string id = PackedTypeKey(ARecord.Name, version);
        const TMVListKey key = DefinitionKey(id);
        auto definition = std::make_unique<TMVFHIRDefinition>(std::move(ARecord.Name), std::move(ARecord.Base), version,
                                                              CharAt(ARecord.Kind, 1), std::move(ARecord.DataType));
        if (ARecord.HasFields) definition->set_PendingFields(packed, ARecord.Fields, true);
        definitions.push_back({std::move(definition), std::move(id), key, definitions.size()});
    });
    if (!isPacked) {
        definitions.clear();
        std::string expanded = BytesToText(ExpandDefinitionsLibrary(*packed));
        packed.reset();
        // The writer ends the record list with a comma ("},]"): JSON without it.
        const std::size_t close = expanded.find_last_not_of(" \t\r\n");
        if (close != std::string::npos && expanded[close] == ']') {
            const std::size_t before = expanded.find_last_not_of(" \t\r\n", close - 1);
            if (before != std::string::npos && before > 0 && expanded[before] == ',') expanded[before] = ' ';
        }
        auto text = std::make_shared<const std::string>(std::move(expanded));
        const std::size_t start = text->find_first_not_of(" \t\r\n");
        if (start == std::string::npos || (*text)[start] != '[')
            RaiseLibraryError("the expanded text holds no array of records");
        try {
            CheckStrictJSON(*text);
        } catch (const EMVJSONError& e) {
            RaiseLibraryError(std::string("the expanded text is not JSON: ") + e.what());
        }
        const TJSONTape tape(*text);
        definitions.reserve(tape.Root()->Count);
        int index = 0;
        for (const TJSONNode* record : tape.Children(tape.Root())) {
            auto definition = DefinitionFromRecord(index++, tape, record, text);
            std::string id = definition->Id();
            const TMVListKey key = DefinitionKey(id);
            definitions.push_back({std::move(definition), std::move(id), key, definitions.size()});
        }
    }
    if (AVersion != fverUnknown && std::none_of(definitions.begin(), definitions.end(), [&](const auto& d) {
            return d.Definition->Version() == AVersion;
        }))
        RaiseLibraryError("the text holds no " + FHIRVersionName(AVersion) + " definitions");
    RegisterLoaded(definitions);
}

void TMVFHIRLibraryHelper::RegisterLoaded(std::vector<TLoadedDefinition>& ADefinitions) {
    // In key order (the registry's), so that each lands at the end of a
    // registry filled in order; a name given twice keeps its text order.
    std::sort(ADefinitions.begin(), ADefinitions.end(), [](const TLoadedDefinition& A, const TLoadedDefinition& B) {
        return A.Key != B.Key ? A.Key < B.Key : A.Index < B.Index;
    });
    // The registry's key is a checksum of the name: two names with one
    // checksum cannot both be registered, in the registry or in the text. The
    // first such definition in the text is named, with the one holding its key
    // (registered, or earlier in the text).
    const TLoadedDefinition* refused = nullptr;
    std::string holder;
    std::size_t keyFirst = 0;
    for (std::size_t i = 0; i < ADefinitions.size(); ++i) {
        const TLoadedDefinition& definition = ADefinitions[i];
        if (i == 0 || ADefinitions[i - 1].Key != definition.Key) keyFirst = i;
        if (refused && refused->Index < definition.Index) continue;
        std::string held;
        if (const TMVType* registered = DefinitionAtKey(definition.Key)) {
            if (std::string registeredId = registered->Id(); registeredId != definition.Id) held = std::move(registeredId);
        }
        if (held.empty() && ADefinitions[keyFirst].Id != definition.Id) held = ADefinitions[keyFirst].Id;
        if (!held.empty()) {
            refused = &definition;
            holder = std::move(held);
        }
    }
    if (refused)
        RaiseLibraryError("the type \"" + refused->Id + "\" has the checksum (CRC-32C) of the type \"" + holder +
                          "\"; nothing was registered");
    for (TLoadedDefinition& definition : ADefinitions) {
        // As AddType, with the Id and key known (and the key free for it).
        TMVType* registered = DefinitionAtKey(definition.Key);
        auto* same = registered && registered->Id() == definition.Id ? FHIRDefinitionOf(registered) : nullptr;
        if (same && same->SameAs(*definition.Definition)) continue;
        AddDefinitionAt(std::move(definition.Definition), definition.Key);
        FGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
}

namespace detail {

std::vector<TPackedField> ReadPackedFields(std::string_view AFields) {
    std::vector<TPackedField> fields;
    TPackedReader(AFields).Fields(&fields);
    return fields;
}

}  // namespace detail

}  // namespace mv
