// The definitions library file: packing, expansion and loading.
#include <array>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <iterator>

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

std::string RecordLabel(int AIndex, const TMVObject* ARecord) {
    std::string label = "record " + std::to_string(AIndex + 1);
    if (ARecord) {
        std::string name = ARecord->GetString("n");
        if (!name.empty()) label += " (\"" + name + "\")";
    }
    return label;
}

[[noreturn]] void RaiseLibraryError(const std::string& AMessage) {
    throw EMVDefinitionsError("Definitions library: " + AMessage);
}

std::unique_ptr<TMVFHIRDefinition> DefinitionFromRecord(int AIndex, const TMVValue* AValue) {
    auto* record = dynamic_cast<const TMVObject*>(AValue);
    if (!record) RaiseLibraryError(RecordLabel(AIndex, nullptr) + " is not an object");
    auto* fields = record->GetArray("fields");
    if (!fields) RaiseLibraryError(RecordLabel(AIndex, record) + " has no \"fields\" array");

    auto definition = std::make_unique<TMVFHIRDefinition>();
    definition->set_Name(record->GetString("n"));
    definition->set_BaseTypeName(record->GetString("b"));
    definition->set_Version(static_cast<TMVFHIRVersion>(record->GetInteger("v") & 0xFF));
    definition->set_DefType(CharAt(record->GetString("t"), 1));
    std::string dataType = record->GetString("pt");
    if (!dataType.empty()) definition->set_DataType(dataType);
    for (int i = 0; i < fields->Count(); ++i) {
        auto* field = dynamic_cast<const TMVObject*>(fields->GetItem(i));
        if (!field)
            RaiseLibraryError(RecordLabel(AIndex, record) + ": field " + std::to_string(i + 1) + " is not an object");
        definition->Add(field->GetString("nm"), field->GetString("ty"), static_cast<int>(field->GetInteger("mn")),
                        static_cast<int>(field->GetInteger("mx")),
                        static_cast<TMVNodeType>(field->GetInteger("nt")), field->GetBoolean("is"), "",
                        field->GetString("CT"));
    }
    return definition;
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
    AStream.clear();
    AStream.seekg(0);
    std::string packed{std::istreambuf_iterator<char>(AStream), std::istreambuf_iterator<char>()};
    if (AStream.bad()) RaiseLibraryError("the stream could not be read");
    std::string text = BytesToText(ExpandDefinitionsLibrary(packed));
    packed = std::string();

    std::size_t position = 0;
    std::unique_ptr<TMVValue> tree = ParseJSON(text, position);
    auto* records = dynamic_cast<TMVArray*>(tree.get());
    if (!records) RaiseLibraryError("the expanded text holds no array of records");

    std::vector<std::unique_ptr<TMVFHIRDefinition>> definitions;
    definitions.reserve(static_cast<std::size_t>(records->Count()));
    for (int i = 0; i < records->Count(); ++i) definitions.push_back(DefinitionFromRecord(i, records->GetItem(i)));
    tree.reset();
    for (auto& definition : definitions) AddType(std::move(definition));
    return true;
}

}  // namespace mv

namespace mv {

std::vector<std::string> TMVFHIRLibraryHelper::DefaultLibraryPlaces() {
    std::vector<std::string> places;
    if (const char* named = std::getenv("MVFHIR_DEFINITIONS"); named && *named) places.emplace_back(named);
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) places.push_back((program.parent_path() / "MVFRSTU3.MVL").string());
    places.push_back(std::string(MV_INSTALL_DEFINITIONS_DIR) + "/MVFRSTU3.MVL");
    places.push_back(std::string(MV_BUILD_DEFINITIONS_DIR) + "/MVFRSTU3.MVL");
    return places;
}

std::string TMVFHIRLibraryHelper::LoadDefaultLibrary() {
    std::string looked;
    for (const std::string& place : DefaultLibraryPlaces()) {
        if (std::filesystem::is_regular_file(place)) {
            LoadFromFile(place);
            return place;
        }
        looked += "\n  " + place;
    }
    throw EMVDefinitionsError("the definitions library MVFRSTU3.MVL was not found; looked at (set MVFHIR_DEFINITIONS "
                              "to name the file):" + looked);
}

}  // namespace mv
