// The definitions library file: packing, expansion and loading.
#include <algorithm>
#include <array>
#include <istream>
#include <iterator>
#include <unordered_map>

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
    if (fields->Count > 0) definition->set_PendingFields(AText, fields->Text);
    return definition;
}

void CheckKeysFree(const TMVFHIRLibraryHelper& ARegistry,
                   const std::vector<std::unique_ptr<TMVFHIRDefinition>>& ADefinitions) {
    // The registry's key is a checksum of the name: two names with one
    // checksum cannot both be registered, in the registry or in the text.
    std::unordered_map<TMVListKey, std::string> keys;
    for (const auto& definition : ADefinitions) {
        const std::string id =
            TMVFHIRLibraryHelper::TypeKey(definition->Name(), definition->Version(), definition->Vendor());
        std::string holder = ARegistry.KeyHolder(id);
        const auto [at, added] = keys.emplace(TMVLibraryHelper::DefinitionKey(id), id);
        if (holder.empty() && !added && at->second != id) holder = at->second;
        if (!holder.empty())
            RaiseLibraryError("the type \"" + id + "\" has the checksum (CRC-32C) of the type \"" + holder +
                              "\"; nothing was registered");
    }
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
    AStream.clear();
    AStream.seekg(0);
    std::string packed{std::istreambuf_iterator<char>(AStream), std::istreambuf_iterator<char>()};
    if (AStream.bad()) RaiseLibraryError("the stream could not be read");
    std::string expanded = BytesToText(ExpandDefinitionsLibrary(packed));
    packed = std::string();
    // The writer ends the record list with a comma ("},]"): JSON without it.
    const std::size_t close = expanded.find_last_not_of(" \t\r\n");
    if (close != std::string::npos && expanded[close] == ']') {
        const std::size_t before = expanded.find_last_not_of(" \t\r\n", close - 1);
        if (before != std::string::npos && before > 0 && expanded[before] == ',') expanded[before] = ' ';
    }
    auto text = std::make_shared<const std::string>(std::move(expanded));

    // The whole text is checked before anything is registered; the records'
    // fields are read when their definitions are first used.
    const std::size_t start = text->find_first_not_of(" \t\r\n");
    if (start == std::string::npos || (*text)[start] != '[')
        RaiseLibraryError("the expanded text holds no array of records");
    try {
        CheckStrictJSON(*text);
    } catch (const EMVJSONError& e) {
        RaiseLibraryError(std::string("the expanded text is not JSON: ") + e.what());
    }
    const TJSONTape tape(*text);

    std::vector<std::unique_ptr<TMVFHIRDefinition>> definitions;
    definitions.reserve(tape.Root()->Count);
    int index = 0;
    for (const TJSONNode* record : tape.Children(tape.Root()))
        definitions.push_back(DefinitionFromRecord(index++, tape, record, text));
    if (AVersion != fverUnknown &&
        std::none_of(definitions.begin(), definitions.end(), [&](const auto& d) { return d->Version() == AVersion; }))
        RaiseLibraryError("the text holds no " + FHIRVersionName(AVersion) + " definitions");
    CheckKeysFree(*this, definitions);
    for (auto& definition : definitions) AddType(std::move(definition));
}

}  // namespace mv
