// The FHIR object model: definitions and their registry (the factory of FHIR
// values), FHIR objects, primitives, arrays and the array helper.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "mvfhir/mvNameIndex.h"
#include "mvfhir/mvObject.h"

namespace mv {

enum TMVFHIRVersion : int { fverUnknown, fverDSTU1, fverDSTU2, fverSTU3, fverR4 };
enum TMVFHIRFormat : int { ffmtJSON, ffmtXML };

// The release's name: "DSTU1", "DSTU2", "STU3", "R4"; "unknown" otherwise.
std::string FHIRVersionName(TMVFHIRVersion AVersion);

class TMVFHIRObject;
class TMVFHIRArray;
class TExtension;
class TElement;

// A member item's fields, read once from the item (items are not changed
// after their definition is registered).
struct TMVFHIRMemberInfo {
    TMVTypedObject* Item;
    std::string Name;
    std::string TypeName;
    std::string Vendor;
    int Max;
    TMVNodeType NodeType;
};

class TMVFHIRDefinition;
class TMVFHIRLibraryHelper;

// One member of a type's member layout.
struct TMVFHIRLayoutMember {
    // A copy: the layout stays valid when its definitions change later.
    TMVFHIRMemberInfo Info;
    // Info.Name, interned: the name the pairs made for the member share.
    TMVSharedName Name;
    // The member's type (resolved when the layout was built); nullptr when
    // it is not registered.
    TMVFHIRDefinition* Type;
    bool IsArray;
    // The member holds resources ("choicetype" R).
    bool IsResource;
};

// What a member name in FHIR text denotes in a layout: the member's position,
// and for a choice alternative ("valueString") the alternative's type.
struct TMVFHIRLayoutEntry {
    int Index;
    bool IsAlternative;
    // nullptr when the alternative's type is not registered.
    TMVFHIRDefinition* Alternative;
};

// The members every object of a type has, flattened over its base chain
// (base members first, a looping chain applied once), in the order objects
// hold them, with an index by name that also knows choice alternatives.
// Immutable once built.
struct TMVFHIRLayout {
    std::vector<TMVFHIRLayoutMember> Members;
    TMVNameIndex<TMVFHIRLayoutEntry> ByName;
    // The position of the member "value" (primitives); -1 when none.
    int ValueIndex = -1;
    // The registry generation it was built at, and the registry (the
    // process-wide one), which makes the members' values.
    unsigned Generation = 0;
    const TMVFHIRLibraryHelper* Registry = nullptr;
    const TMVFHIRLayoutEntry* Find(std::string_view AName) const { return ByName.Find(AName); }
};

// A FHIR type's name, release and vendor, interned: the objects of a type
// share one (an object holds a pointer to it).
struct TMVFHIRTypeName {
    const std::string* Name;    // interned
    TMVFHIRVersion Version;
    const std::string* Vendor;  // interned
};

// The one shared copy of a type's name, release and vendor; safe from any
// thread.
const TMVFHIRTypeName* InternFHIRTypeName(const std::string& AName, TMVFHIRVersion AVersion,
                                          const std::string& AVendor);

// What the factory reads of a definition each time it makes a value, read
// once from its members.
struct TMVFHIRDefinitionInfo {
    char DefType;
    std::string DataType;
    TMVFHIRVersion Version;
    const std::string* Name;    // interned
    const std::string* Vendor;  // interned
    std::string ClassKey;       // "<version>_<vendor>_<name>"
    const TMVFHIRTypeName* TypeName;  // name, version and vendor, interned
    // The value class DataType names (an internal code), and the lexical
    // check the readers give the type's values: worked out once.
    std::uint8_t DataKind;
    std::uint8_t LexicalType;
};

// One FHIR type: a resource, data type, primitive, enumeration or choice.
// Its properties are own members next to "name", "schema" and "base".
// A definition is not changed once registered: the registry and the objects
// made from it read cached copies of its properties and member items.
//
// Thread safety: once registered, a definition is read by any number of
// threads at once; its caches (Info, Members, the resolved base and member
// types) are filled once under a lock. One read from a definitions library
// makes its own members (the completed member list, published once by
// compare-and-swap) and its items (std::call_once) on first use, by
// whichever thread comes first. Changing a definition (the setters, Add) is
// for the one thread that builds it, before it is shared.
class TMVFHIRDefinition : public TMVType {
public:
    TMVFHIRDefinition() { FIsFHIRDefinition = true; }
    // A definition of a definitions library record, with the members the
    // setters give, in their order: name, base, version, deftype, datatype
    // (when not empty) and the schema registering sets ("<version>__"). They
    // are made on first use, by whichever thread comes first (the member list
    // a const accessor completes, see TMVObject::EnsureComplete).
    TMVFHIRDefinition(std::string AName, std::string ABaseTypeName, TMVFHIRVersion AVersion, char ADefType,
                      std::string ADataType);
    void AppendJSON(std::string& AOut) const override;
    bool IsNull() const override;
    std::unique_ptr<TMVValue> Create() const override;

    // Info() caches the name, kind, version and vendor; their setters clear it.
    void set_Name(const std::string& Value) { TMVType::set_Name(Value); ResetCaches(); }
    TMVFHIRVersion Version() const;
    void set_Version(TMVFHIRVersion Value) { SetInteger("version", Value); ResetCaches(); }
    std::string Vendor() const { return GetString("vendor"); }
    void set_Vendor(const std::string& Value) { SetString("vendor", Value); ResetCaches(); }
    std::string DataType() const { return GetString("datatype"); }
    void set_DataType(const std::string& Value) { SetString("datatype", Value); ResetCaches(); }
    // 'P' primitive, 'D' plain data, 'E' enumeration, 'L' choice, 'R'
    // resource, 'C' complex; '\0' when unset.
    char DefType() const { return CharAt(GetString("deftype"), 1); }
    void set_DefType(char Value) { SetString("deftype", std::string(1, Value)); ResetCaches(); }
    const TMVFHIRDefinitionInfo& Info() const {
        if (const TMVFHIRDefinitionInfo* ready = FInfoReady.load(std::memory_order_acquire)) return *ready;
        return MakeInfo();
    }
    bool IsPrimitive() const { return DefType() == 'P'; }

    // Appends a member item with the members name, typename, version,
    // vendor, nodetype, min, max and choicetype (IsPrimitive is not recorded).
    TMVTypedObject* Add(const std::string& AName, const std::string& AType, int AMin, int AMax,
                        TMVNodeType NodeType, bool IsPrimitive, const std::string& AVendor,
                        const std::string& AChoiceType);

    // Makes the items be read on first use (once, by whichever thread comes
    // first) from AFields, a definitions library record's fields (checked
    // already), which lives in AText: the JSON array, or with APacked the
    // record's packed bytes after its "fields" code (detail::ReadPackedFields).
    void set_PendingFields(std::shared_ptr<const std::string> AText, std::string_view AFields, bool APacked);

    // The items' fields, in item order.
    const std::vector<TMVFHIRMemberInfo>& Members() const;
    // Whether AOther defines the same: the same own properties and the same
    // member items in the same order.
    bool SameAs(const TMVFHIRDefinition& AOther) const;
    // The member layout of objects of this type, built on first use and again
    // when types were registered since (an earlier layout stays valid for
    // whoever holds it). Thread-safe.
    const TMVFHIRLayout& Layout() const;  // the ready case inline, below

    // The registry generation (see TMVFHIRLibraryHelper::Generation) at which
    // the base type and the member items' types were last resolved; 0 before.
    unsigned LinkedGeneration() const { return FLinkedGeneration.load(std::memory_order_acquire); }
    void set_LinkedGeneration(unsigned Value) { FLinkedGeneration.store(Value, std::memory_order_release); }

protected:
    void LoadItems() const override;
    // The own members not made yet, made (and the stored ones).
    std::unique_ptr<TMVCompletedMembers> MakeCompletion() const override;
    void CompletionFolded() override;

private:
    // The own members of a library record until they are made; read only
    // (MakeCompletion) until a change folds them in.
    struct TPendingMembers {
        std::string Name;
        std::string BaseTypeName;
        TMVFHIRVersion Version;
        char DefType;
        std::string DataType;
    };

    void ResetCaches();
    // Info's first call: works the fields out, once, under a lock.
    const TMVFHIRDefinitionInfo& MakeInfo() const;
    // Layout's slow path: builds and publishes the layout.
    const TMVFHIRLayout& MakeLayout() const;
    TMVTypedObject* AddStoredItem(const std::string& AName, const std::string& AType, int AMin, int AMax,
                                  TMVNodeType NodeType, const std::string& AVendor, const std::string& AChoiceType);

    std::optional<TPendingMembers> FPendingMembers;
    std::shared_ptr<const std::string> FPendingText;
    std::string_view FPendingFields;
    bool FPendingPacked = false;
    mutable std::once_flag FItemsOnce;

    mutable std::vector<TMVFHIRMemberInfo> FMembers;
    mutable std::atomic<std::size_t> FMembersCount{static_cast<std::size_t>(-1)};
    mutable std::unique_ptr<TMVFHIRDefinitionInfo> FInfo;
    mutable std::atomic<const TMVFHIRDefinitionInfo*> FInfoReady{nullptr};
    std::atomic<unsigned> FLinkedGeneration{0};
    mutable std::vector<std::unique_ptr<TMVFHIRLayout>> FLayouts;
    mutable std::atomic<const TMVFHIRLayout*> FLayoutReady{nullptr};
};

// A definitions library file that cannot be read as one.
class EMVDefinitionsError : public EMVError {
public:
    using EMVError::EMVError;
};

// The two packing layers of a definitions library file: a letters-to-letters,
// digits-to-digits byte substitution and sixteen one-byte codes (0x0F-0x1E)
// for recurring JSON fragments. See docs/definitions-library.md.
std::string PackDefinitionsLibrary(std::string_view AText);
std::string ExpandDefinitionsLibrary(std::string_view APacked);

// FHIR text that cannot be read into the target object. Path() names where
// (FHIRPath style, "Bundle.entry[3].resource.reasonReference"), empty when
// the text as a whole is unusable.
class EMVFHIRReaderError : public EMVError {
public:
    using EMVError::EMVError;
    EMVFHIRReaderError(const std::string& APath, const std::string& AMessage)
        : EMVError(APath.empty() ? AMessage : APath + ": " + AMessage), FPath(APath) {}
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// How a read treats content that does not fit the definitions: lenient reads
// on and records an issue, strict raises EMVFHIRReaderError at the first one.
// Text that cannot be read at all (not JSON or XML, truncated, too deep, bad
// encoding) raises in both modes.
enum TMVFHIRReadMode : int { frmLenient, frmStrict };

// One oddity found while reading: where (as EMVFHIRReaderError::Path) and what.
struct TMVFHIRReadIssue {
    std::string Path;
    std::string Message;
    std::string Text() const { return Path.empty() ? Message : Path + ": " + Message; }
};

// The mode of one read and the issues it found. Owned by the caller of a read
// (one per read or per caller); not thread-safe, never shared between threads.
class TMVFHIRReadLog {
public:
    explicit TMVFHIRReadLog(TMVFHIRReadMode AMode = frmLenient) : FMode(AMode) {}
    TMVFHIRReadMode Mode() const { return FMode; }
    void set_Mode(TMVFHIRReadMode Value) { FMode = Value; }
    const std::vector<TMVFHIRReadIssue>& Issues() const { return FIssues; }
    void Clear() { FIssues.clear(); }
    // Records an issue; in strict mode then raises it as EMVFHIRReaderError
    // (what was read before stays in the target; CreateResource returns nothing).
    void Report(const std::string& APath, const std::string& AMessage);

private:
    TMVFHIRReadMode FMode;
    std::vector<TMVFHIRReadIssue> FIssues;
};

// The deepest nesting of FHIR objects the readers follow.
inline constexpr int MaxFHIRDepth = 1000;

// Makes an object of a registered C++ class for a FHIR type. The object must
// be made without members: the registry records the type and implements it.
using TMVFHIRClassFactory = std::function<std::unique_ptr<TMVFHIRObject>()>;

// The registry of FHIR definitions and the factory of FHIR values.
//
// Thread safety: load the definitions (LoadFromFile, AddType) and register
// classes first, on one thread; from then on the registry is shared
// read-only, and any number of threads may make, read and write objects at
// once. One object may be shared by threads that only read it (const access,
// writing it as text), a Bundle read from text included; an object that is
// changed is used by one thread at a time.
class TMVFHIRLibraryHelper : public TMVLibraryHelper {
public:
    // Registry key text: "<version ordinal>_<vendor>_<name>", e.g. "3__Patient".
    static std::string TypeKey(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor);

    // Sets the schema to "<version>_<vendor>_" and registers the definition
    // (see AddDefinition); returns the registered one. A definition the same
    // as the one registered under its name (SameAs) changes nothing: that one
    // stays and is returned.
    TMVFHIRDefinition* AddType(std::unique_ptr<TMVFHIRDefinition> Value);
    // Counts registrations: a definition's links resolved at an earlier
    // generation are resolved again (types it names may have arrived).
    unsigned Generation() const { return FGeneration.load(std::memory_order_acquire); }
    TMVFHIRDefinition* GetType(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor) const;
    // The value a member of that type starts as (members are added later).
    std::unique_ptr<TMVValue> CreateValue(TMVFHIRDefinition* ADefinition) const;
    // Adds one member per item of the definition and its base chain, base
    // members first. A base chain that loops is applied once.
    void ImplementType(TMVTypedObject* AObject, TMVType* ADefinition);
    // The value a member of a layout starts as: an empty typed array, the
    // value its type makes, or a null plain value; it carries its item.
    std::unique_ptr<TMVValue> NewMemberValue(const TMVFHIRLayoutMember& AMember) const;
    // Builds ADefinition's member layout (see TMVFHIRDefinition::Layout).
    std::unique_ptr<TMVFHIRLayout> BuildLayout(const TMVFHIRDefinition& ADefinition) const;
    // A new object of that type, implemented when the type is registered;
    // never nullptr.
    std::unique_ptr<TMVFHIRObject> CreateResource(const std::string& AName, TMVFHIRVersion AFHIRVersion,
                                                  const std::string& AVendor);

    // Reads a definitions library file (MVFRSTU3.MVL, MVFRR4.MVL) and registers
    // every definition in this registry; libraries of different releases sit
    // side by side (a definition's key starts with its release). The whole file is read and checked before
    // anything is registered: on any error (EMVDefinitionsError, or the JSON
    // reader's) the registry is left as it was.
    bool LoadFromStream(std::istream& AStream) override;
    using TMVLibraryHelper::LoadFromFile;
    // Loads a release's definitions library (LibraryFileName) from the first
    // of these places that has it: the file the environment variable
    // MVFHIR_DEFINITIONS (STU3) or MVFHIR_DEFINITIONS_R4 (R4) names, which
    // must then be there and hold that release; the file beside the running
    // program; the install's share/mvfhir, found from where the library (or
    // the program it is linked into) lies; this build's source tree; and last
    // the copy embedded in the library, for each release built (the place
    // "embedded:MVFRSTU3.MVL"). Returns the place loaded. Raises
    // EMVDefinitionsError naming the place for a file that cannot be read or
    // holds no definitions of that release (registering nothing), for a
    // release without a library, and listing every place looked at when none
    // has it.
    std::string LoadDefaultLibrary(TMVFHIRVersion AVersion = fverSTU3);
    // The places LoadDefaultLibrary looks, in order, whether they exist or not.
    static std::vector<std::string> DefaultLibraryPlaces(TMVFHIRVersion AVersion = fverSTU3);
    // Whether the release has a definitions library (and typed classes):
    // STU3 and R4 do, older releases not.
    static bool HasLibrary(TMVFHIRVersion AVersion) { return AVersion == fverSTU3 || AVersion == fverR4; }
    // The file name of a release's definitions library: "MVFRSTU3.MVL" for
    // STU3, "MVFRR4.MVL" for R4; EMVDefinitionsError for other releases,
    // which have none.
    static std::string LibraryFileName(TMVFHIRVersion AVersion);

    // A resource read from FHIR JSON or XML text. JSON: the type is AName, or
    // the text's "resourceType" when AName is empty. XML: the document
    // element's name. Text with a byte-order mark (UTF-8, UTF-16, UTF-32) is
    // decoded first. Reader errors propagate; no partial object is returned.
    // ALog gives the mode and receives the issues; without one the read is
    // lenient and its issues are not kept.
    std::unique_ptr<TMVFHIRObject> CreateResource(const std::string& AName, TMVFHIRVersion AFHIRVersion,
                                                  const std::string& AVendor, std::string_view AData,
                                                  TMVFHIRFormat AEncoding, TMVFHIRReadLog* ALog = nullptr);
    // Copies a parsed JSON value into a FHIR object, guided by its members.
    // APath names the object in issues (the object's type name when empty).
    void JSONToFHIRObject(const TMVValue* ASourceValue, TMVFHIRObject* ATargetObject, const std::string& APath,
                          TMVFHIRReadLog* ALog = nullptr);
    // Copies an XML element into a FHIR object, guided by its members.
    void XMLToFHIRObject(pugi::xml_node ASourceNode, TMVFHIRObject* ATargetObject, const std::string& APath,
                         TMVFHIRReadLog* ALog = nullptr);

    // Registers the C++ class the factory makes for a FHIR type.
    void RegisterClass(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor,
                       TMVFHIRClassFactory AFactory);
    void UnregisterClass(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor);
    // A new memberless object of the registered class, or nullptr.
    std::unique_ptr<TMVFHIRObject> NewRegisteredObject(const std::string& AName, TMVFHIRVersion AVersion,
                                                       const std::string& AVendor) const;
    std::unique_ptr<TMVFHIRObject> NewRegisteredObject(const std::string& AClassKey) const;

private:
    // LoadFromStream's work; with AVersion other than fverUnknown, a text
    // without definitions of that release is refused before registering.
    void LoadDefinitions(std::istream& AStream, TMVFHIRVersion AVersion);
    // A definition read from a library, with its Id and key, and its place in
    // the text.
    struct TLoadedDefinition {
        std::unique_ptr<TMVFHIRDefinition> Definition;
        std::string Id;
        TMVListKey Key;
        std::size_t Index;
    };
    // Registers a library's definitions as AddType would, one by one in text
    // order; raises EMVDefinitionsError, registering none, when a key is
    // another Id's (in the registry or earlier in the text).
    void RegisterLoaded(std::vector<TLoadedDefinition>& ADefinitions);
    // AData has passed DecodeByteOrderMark (it is UTF-8).
    std::unique_ptr<TMVFHIRObject> CreateResourceFromJSON(const std::string& AName, TMVFHIRVersion AFHIRVersion,
                                                          const std::string& AVendor, std::string_view AData,
                                                          TMVFHIRReadLog& ALog);
    std::unique_ptr<TMVFHIRObject> CreateResourceFromXML(const std::string& AName, TMVFHIRVersion AFHIRVersion,
                                                         const std::string& AVendor, std::string_view AData,
                                                         TMVFHIRReadLog& ALog);
    void ImplementChain(TMVTypedObject* AObject, TMVType* ADefinition, std::vector<TMVType*>& AApplied);
    // The FHIR definitions of a base chain whose members objects get, base
    // first, each linked.
    void CollectChain(TMVType* ADefinition, TMVFHIRVersion AVersion, const std::string& AVendor,
                      std::vector<TMVType*>& AVisited, std::vector<const TMVFHIRDefinition*>& AChain) const;
    // Resolves, under a lock, a definition's base type and its member items'
    // types: once per generation, so types registered later are found too.
    void LinkDefinition(TMVFHIRDefinition& ADefinition) const;

    std::atomic<unsigned> FGeneration{1};
    // Reports a type name read as a resource that is not a registered resource type.
    void ReportResourceType(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor,
                            TMVFHIRReadLog& ALog) const;

    std::unordered_map<std::string, TMVFHIRClassFactory> FClasses;
};

// The one process-wide registry, made on first use and destroyed at exit.
TMVFHIRLibraryHelper* GlobalFHIRLibrary();

inline const TMVFHIRLayout& TMVFHIRDefinition::Layout() const {
    const TMVFHIRLayout* ready = FLayoutReady.load(std::memory_order_acquire);
    // A layout's registry is the process-wide one: no call to find it.
    if (ready && ready->Generation == ready->Registry->Generation()) return *ready;
    return MakeLayout();
}

// A FHIR type identity: one pointer to the interned name, release and
// vendor (InternFHIRTypeName); objects share one copy of each.
class TMVFHIRTypeIdentity {
public:
    TMVFHIRTypeIdentity();
    void Set(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor);
    void Set(const TMVFHIRDefinitionInfo& AInfo) { FType = AInfo.TypeName; }

    const std::string& Name() const { return *FType->Name; }
    TMVFHIRVersion Version() const { return FType->Version; }
    const std::string& Vendor() const { return *FType->Vendor; }

private:
    const TMVFHIRTypeName* FType;
};

class TMVFHIRObjectArray;

class TMVFHIRValue : public TMVTypedObject {
public:
    std::unique_ptr<TMVValue> Create() const override;
};

// A FHIR resource or data-type instance.
class TMVFHIRObject : public TMVFHIRValue {
public:
    // No type identity: no members until something records a type.
    TMVFHIRObject() { FClassFlags |= cfFHIRObject; }
    // Records the identity and, when the type is registered, its members.
    TMVFHIRObject(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor);
    ~TMVFHIRObject() override;
    std::unique_ptr<TMVValue> Create() const override;

    virtual std::string TypeName() const { return FIdentity.Name(); }
    virtual TMVFHIRVersion FHIRVersion() const { return FIdentity.Version(); }
    const std::string& FHIRTypeVendor() const { return FIdentity.Vendor(); }
    // Records the FHIR type identity (the registry uses it for objects it makes).
    void SetFHIRType(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor) {
        FIdentity.Set(AName, AVersion, AVendor);
    }
    void SetFHIRType(const TMVFHIRDefinitionInfo& AInfo) { FIdentity.Set(AInfo); }

    bool TypeImplemented() const { return FTypeImplemented; }
    TMVFHIRDefinition* ChoiceType() const { return FChoiceType; }
    void set_ChoiceType(TMVFHIRDefinition* Value) { FChoiceType = Value; }
    bool IsResource() const { return FIsResource; }
    void set_IsResource(bool Value) { FIsResource = Value; }

    // Binds the registered definition of the recorded type, then implements it.
    void Init() override;
    void DoImplementType(TMVType* ADefinition) override;
    // Implements the type as the readers do: no member is made until it is
    // reached (ReachMember) or the member list is asked for (every accessor
    // that exposes it makes the rest first). A type without a member layout,
    // or an object that has members, is implemented as DoImplementType does.
    void ImplementPartially(TMVType* ADefinition);
    // The member at a position of the member layout, made (in layout order)
    // when missing, without making the others; nullptr without a layout.
    TMVPair* ReachMember(int ALayoutIndex);
    // Room for ACount stored members, for a reader that knows how many
    // members its text has.
    void ReserveMembers(std::size_t ACount) { FList.reserve(ACount); }
    // The layout the members were made from; nullptr when the object was not
    // implemented from a FHIR definition.
    const TMVFHIRLayout* MemberLayout() const { return FLayout; }
    // Inserts a member without a layout position (content a reader keeps)
    // right after AAfter, a stored member (first when nullptr), without
    // making the members an object read from text lacks.
    void InsertAfter(const TMVPair* AAfter, std::unique_ptr<TMVPair> APair);

    std::string GetString(const std::string& AName) const override;
    std::int64_t GetInteger(const std::string& AName) const override;
    bool GetBoolean(const std::string& AName) const override;
    double GetFloat(const std::string& AName) const override;
    void SetString(const std::string& AName, const std::string& AValue) override;
    void SetInteger(const std::string& AName, std::int64_t AValue) override;
    void SetBoolean(const std::string& AName, bool AValue) override;
    void SetFloat(const std::string& AName, double AValue) override;
    void SetObject(const std::string& AName, std::unique_ptr<TMVValue> AObject) override;

    // FHIR JSON: written with "resourceType" first for resources, null
    // members skipped, choice members under their alternative's name.
    // Writing and reading an object of a FHIR release (both encodings) raise
    // EMVError when the object has no definition because none was loaded
    // (the message names LoadDefaultLibrary()).
    void AppendJSON(std::string& AOut) const override;
    // Reads FHIR JSON text (longer than three characters) into this object,
    // leniently; ReadJSON gives the mode and keeps the issues. The text
    // replaces the content: afterwards the object holds what it holds.
    void set_AsJSON(std::string_view Value) override;
    void ReadJSON(std::string_view AText, TMVFHIRReadLog& ALog);

    // FHIR XML: the element form, with xmlns="http://hl7.org/fhir" on the
    // outermost element. Raises EMVError for text holding a control
    // character that XML 1.0 cannot carry.
    std::string AsXML() const override;
    void AppendXML(std::string& AOut) const override;
    // Reads FHIR XML text (longer than three characters) into this object,
    // leniently, replacing its content; ReadXML gives the mode and keeps the
    // issues.
    void set_AsXML(std::string_view Value) override;
    void ReadXML(std::string_view AText, TMVFHIRReadLog& ALog);
    // Appends the element form; AOutermost puts the FHIR namespace on it.
    void AppendXMLElement(std::string& AOut, bool AOutermost) const;

    // The view of the array member AName as TView: made on first use, owned
    // by this object, and bound to that member for the object's life, so a
    // held reference stays right across other accessors.
    template <class TView>
    TView& ArrayHelper(const std::string& AName);

protected:
    std::string RecordedTypeName(const char* ADefault) const {
        return FIdentity.Name().empty() ? std::string(ADefault) : FIdentity.Name();
    }
    // Records the identity only when none is recorded yet, so the most
    // derived class's identity stands.
    void InitFHIRType(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor);
    std::unique_ptr<TMVCompletedMembers> MakeCompletion() const override;

private:
    std::unique_ptr<TMVPair> NewLayoutPair(int AIndex) const;
    // Drops every member, as before a read that replaces the content: the
    // object is then implemented again as the readers implement it.
    void ClearForReading();
    // How a stored member is written in XML: by its layout position, or
    // looked up by name in the definition and its base chain.
    TMVNodeType MemberNodeType(const TMVPair& APair) const;

    // The views of the array members, made on first use, one per member name
    // and view class.
    struct TArrayView {
        std::string Name;
        std::type_index Class;
        std::unique_ptr<TMVFHIRObjectArray, void (*)(TMVFHIRObjectArray*)> View;
    };

    // Fields ordered so that the object (every element read) stays small.
    const TMVFHIRLayout* FLayout = nullptr;
    TMVFHIRTypeIdentity FIdentity;
    TMVFHIRDefinition* FChoiceType = nullptr;
    std::unique_ptr<std::vector<TArrayView>> FArrayViews;
    bool FTypeImplemented = false;
    bool FIsResource = false;
};

// Range-for over an array view: yields the view's GetItem(i) for each index.
template <class TView>
class TMVFHIRViewIterator {
public:
    TMVFHIRViewIterator(const TView* AView, int AIndex) : FView(AView), FIndex(AIndex) {}
    auto operator*() const { return FView->GetItem(FIndex); }
    TMVFHIRViewIterator& operator++() {
        ++FIndex;
        return *this;
    }
    bool operator==(const TMVFHIRViewIterator& AOther) const { return FIndex == AOther.FIndex; }
    bool operator!=(const TMVFHIRViewIterator& AOther) const { return FIndex != AOther.FIndex; }

private:
    const TView* FView;
    int FIndex;
};

// Indexed access to the array member FName of its owner. Views derive from it
// and add no fields. A view is bound to one member of one object (its
// owner's, which made it), so it is used by the thread that uses the owner.
class TMVFHIRObjectArray {
public:
    TMVFHIRObjectArray(TMVFHIRObject* AOwner, const std::string& AName) : FOwner(AOwner), FName(AName) {}
    TMVFHIRObjectArray(const TMVFHIRObjectArray&) = delete;
    TMVFHIRObjectArray& operator=(const TMVFHIRObjectArray&) = delete;

    int Count() const { return FOwner->GetArrayLen(FName); }
    const std::string& Name() const { return FName; }
    TMVFHIRObject* Owner() const { return FOwner; }

protected:
    TMVArray* GetArrayValue() const { return FOwner->GetArray(FName); }
    TMVValue* GetObjectAt(int AIndex) const { return FOwner->GetArrayObject(FName, AIndex); }
    TMVValue* LastObject() const { return Count() == 0 ? nullptr : GetObjectAt(Count() - 1); }
    // Replaces the element at AIndex, or appends past the end; the element
    // takes the array member's item definition. A negative index raises
    // EArgumentOutOfRangeException (the element is not stored).
    void SetObjectAt(int AIndex, std::unique_ptr<TMVFHIRObject> AValue);

private:
    TMVFHIRObject* FOwner;
    std::string FName;
};

template <class TView>
TView& TMVFHIRObject::ArrayHelper(const std::string& AName) {
    static_assert(std::is_base_of_v<TMVFHIRObjectArray, TView> && sizeof(TView) == sizeof(TMVFHIRObjectArray) &&
                      !std::is_polymorphic_v<TView>,
                  "array views add no fields and no virtual functions");
    if (!FArrayViews) FArrayViews = std::make_unique<std::vector<TArrayView>>();
    for (TArrayView& view : *FArrayViews)
        if (view.Class == std::type_index(typeid(TView)) && view.Name == AName) return static_cast<TView&>(*view.View);
    FArrayViews->push_back({AName, std::type_index(typeid(TView)),
                            {new TView(this, AName), [](TMVFHIRObjectArray* AView) { delete static_cast<TView*>(AView); }}});
    return static_cast<TView&>(*FArrayViews->back().View);
}

class TMVFHIRPrimitiveArray : public TMVFHIRObjectArray {
public:
    using TMVFHIRObjectArray::TMVFHIRObjectArray;
};

class TMVFHIRString;

class TMVFHIRPrimitiveStringArray : public TMVFHIRPrimitiveArray {
public:
    using TMVFHIRPrimitiveArray::TMVFHIRPrimitiveArray;
    void Add(const std::string& AValue);
    void AddElement(std::unique_ptr<TMVFHIRString> AValue);
    TMVFHIRString* GetElement(int AIndex) const;
    void SetElement(int AIndex, std::unique_ptr<TMVFHIRString> AValue);
    // The element's value; empty when there is no element.
    std::string GetItem(int AIndex) const;
    void SetItem(int AIndex, const std::string& AValue);
    TMVFHIRViewIterator<TMVFHIRPrimitiveStringArray> begin() const { return {this, 0}; }
    TMVFHIRViewIterator<TMVFHIRPrimitiveStringArray> end() const { return {this, Count()}; }
};

class TExtensionArray : public TMVFHIRObjectArray {
public:
    using TMVFHIRObjectArray::TMVFHIRObjectArray;
    // A new Extension with the registered definition's members, appended.
    // Without the array member, STU3 and an empty vendor are used.
    TExtension* Add();
    TExtension* Last() const;
    TExtension* GetItem(int AIndex) const;
    void SetItem(int AIndex, std::unique_ptr<TExtension> AValue);
    TMVFHIRViewIterator<TExtensionArray> begin() const { return {this, 0}; }
    TMVFHIRViewIterator<TExtensionArray> end() const { return {this, Count()}; }
};

class TElement : public TMVFHIRObject {
public:
    using TMVFHIRObject::TMVFHIRObject;
    std::unique_ptr<TMVValue> Create() const override;
    // The recorded type name; "Element" when none is recorded.
    std::string TypeName() const override { return RecordedTypeName("Element"); }
    TExtensionArray& extension() { return ArrayHelper<TExtensionArray>("extension"); }
    // The element's own id (not a resource's): FHIR JSON's "id" member (in
    // the "_name" object of a primitive), FHIR XML's id attribute.
    std::string id() const { return GetString("id/value"); }
    void set_id(const std::string& Value) { SetString("id/value", Value); }
    TMVFHIRString* idElement() const;
};

class TExtension : public TElement {
public:
    using TElement::TElement;
    // An Extension with that url and value, of the release AVersion; without
    // one, of the value's release, else STU3.
    TExtension(const std::string& AUrl, std::unique_ptr<TElement> AValue, TMVFHIRVersion AVersion = fverUnknown);
    std::unique_ptr<TMVValue> Create() const override;
    std::string TypeName() const override { return RecordedTypeName("Extension"); }

    // The url element's value (a plain "url" string where one is stored).
    std::string Url() const {
        const std::string value = GetString("url/value");
        return value.empty() ? GetString("url") : value;
    }
    void set_Url(const std::string& Value) { SetString("url/value", Value); }
    TElement* Value() const { return dynamic_cast<TElement*>(GetObject("value")); }
    void set_Value(std::unique_ptr<TElement> Value) { SetObject("value", std::move(Value)); }
};

// A primitive value as a reader found it: its kind, its text (strings and
// dates; decimals keep the text they were read with) and its number or flag.
struct TMVFHIRPrimitiveValue {
    TMVValueType Kind = vtString;
    bool Boolean = false;
    std::string Text;
    std::int64_t Integer = 0;
    double Float = 0;
};

class TPrimitive : public TElement {
public:
    TPrimitive() { FClassFlags |= cfPrimitive; }
    TPrimitive(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor)
        : TElement(AName, AVersion, AVendor) {
        FClassFlags |= cfPrimitive;
    }
    ~TPrimitive() override { DropInline(); }
    std::unique_ptr<TMVValue> Create() const override;
    std::string TypeName() const override { return RecordedTypeName("Primitive"); }
    bool IsNull() const override { return !InlineValue() && TElement::IsNull(); }
    // Keeps a value a reader found inside the element, without making its
    // "value" member: that member appears, holding the value, when the member
    // list is asked for. Only for an element read partially that holds no
    // "value" member yet; false (nothing kept) otherwise.
    bool KeepValueInline(TMVFHIRPrimitiveValue&& AValue);
    // The text of a string-kind value (strings, dates, codes) without a copy:
    // what AsString gives for them; valid until the element changes.
    std::string_view ValueText() const;
    // Whether the element holds a value; an element may carry only an id or
    // extensions.
    bool HasValue() const;
    // Whether the element has an id or extensions of its own (FHIR JSON's
    // "_name" object, FHIR XML's id attribute and extension children).
    bool HasExtras() const;
    // A primitive's JSON, XML and plain text are all its value text.
    std::string AsJSON() const override { return AsString(); }
    std::string AsXML() const override { return AsString(); }
    void AppendJSON(std::string& AOut) const override { AOut += AsString(); }
    void AppendXML(std::string& AOut) const override { AOut += AsString(); }

protected:
    // The "value" member's value as stored (nullptr when there is none),
    // found without making the members an object read from text lacks.
    // Inline: the readers ask it for every primitive they store.
    const TMVValue* StoredValue() const {
        for (const TMVPair* pair : StoredPairs())
            if (pair->Name() == "value") return pair->Value();
        return nullptr;
    }
    template <class TStored>
    const TStored* StoredValueAs() const {
        return dynamic_cast<const TStored*>(StoredValue());
    }
    // The value kept inline (KeepValueInline); nullptr when none is, and
    // once a const accessor has made the complete member list, whose "value"
    // member then holds the value.
    const TMVFHIRPrimitiveValue* InlineValue() const { return FHasInline && !Completion() ? &FInline : nullptr; }
    std::unique_ptr<TMVCompletedMembers> MakeCompletion() const override;
    void CompletionFolded() override { DropInline(); }

private:
    void DropInline() noexcept {
        if (FHasInline) std::destroy_at(&FInline);
        FHasInline = false;
    }

    // Like a std::optional, but with the flag in padding beside the
    // object's other small fields (a primitive is 176 bytes, not 184); the
    // value is constructed only when one is kept.
    bool FHasInline = false;
    union {
        TMVFHIRPrimitiveValue FInline;
    };
};

class TMVFHIRString : public TPrimitive {
public:
    using TPrimitive::TPrimitive;
    TMVFHIRString() = default;
    explicit TMVFHIRString(const std::string& AValue);
    std::unique_ptr<TMVValue> Create() const override;
    TMVValueType ValueType() const override { return vtString; }
    std::string AsString() const override { return value(); }
    std::string value() const {
        if (const TMVFHIRPrimitiveValue* kept = InlineValue()) return kept->Text;
        const auto* stored = StoredValueAs<TMVValueString>();
        return stored ? stored->AsString() : std::string();
    }
    void set_value(const std::string& Value) { SetString("value", Value); }
};

class TMVFHIRDateTime : public TMVFHIRString {
public:
    using TMVFHIRString::TMVFHIRString;
    TMVFHIRDateTime() = default;
    std::unique_ptr<TMVValue> Create() const override;
    TMVValueType ValueType() const override { return vtDateTime; }
};

class TMVFHIREnum : public TMVFHIRString {
public:
    using TMVFHIRString::TMVFHIRString;
    TMVFHIREnum() = default;
    std::unique_ptr<TMVValue> Create() const override;
};

class TMVFHIRInteger : public TPrimitive {
public:
    using TPrimitive::TPrimitive;
    TMVFHIRInteger() = default;
    explicit TMVFHIRInteger(std::int64_t AValue) { set_value(AValue); }
    std::unique_ptr<TMVValue> Create() const override;
    TMVValueType ValueType() const override { return vtInteger; }
    std::string AsString() const override { return FormatInteger(value()); }
    std::int64_t value() const {
        if (const TMVFHIRPrimitiveValue* kept = InlineValue()) return kept->Integer;
        const auto* stored = StoredValueAs<TMVValueInteger>();
        return stored ? stored->AsInteger() : 0;
    }
    void set_value(std::int64_t Value) { SetInteger("value", Value); }
};

class TMVFHIRBoolean : public TPrimitive {
public:
    using TPrimitive::TPrimitive;
    TMVFHIRBoolean() = default;
    explicit TMVFHIRBoolean(bool AValue) { set_value(AValue); }
    std::unique_ptr<TMVValue> Create() const override;
    TMVValueType ValueType() const override { return vtBoolean; }
    std::string AsString() const override { return value() ? "true" : "false"; }
    bool value() const {
        if (const TMVFHIRPrimitiveValue* kept = InlineValue()) return kept->Boolean;
        const auto* stored = StoredValueAs<TMVValueBoolean>();
        return stored && stored->AsBoolean();
    }
    void set_value(bool Value) { SetBoolean("value", Value); }
};

class TMVFHIRFloat : public TPrimitive {
public:
    using TPrimitive::TPrimitive;
    TMVFHIRFloat() = default;
    explicit TMVFHIRFloat(double AValue) { set_value(AValue); }
    std::unique_ptr<TMVValue> Create() const override;
    TMVValueType ValueType() const override { return vtFloat; }
    // The text the value was read with while it is unchanged, else the value
    // with up to 15 significant digits.
    std::string AsString() const override;
    double value() const {
        if (const TMVFHIRPrimitiveValue* kept = InlineValue()) return kept->Float;
        const auto* stored = StoredValueAs<TMVValueFloat>();
        return stored ? stored->AsFloat() : 0.0;
    }
    void set_value(double Value) { SetFloat("value", Value); }
};

// Content a reader found no member for (an element a newer server sends, the
// members of a resource of unknown type, a second alternative of a choice),
// kept as the text it was read from. The writer of the same encoding writes it
// back as it was; the writer of the other encoding leaves it out.
class TMVFHIRUnknownContent : public TMVValue {
public:
    TMVFHIRUnknownContent(TMVFHIRFormat AFormat, std::string AText);
    std::unique_ptr<TMVValue> Create() const override;
    bool IsNull() const override { return false; }
    std::string AsString() const override { return FText; }
    TMVFHIRFormat Format() const { return FContentFormat; }
    // JSON: the member's value text. XML: the elements, one after the other.
    const std::string& Text() const { return FText; }
    void AppendText(std::string_view AText) { FText += AText; }

private:
    TMVFHIRFormat FContentFormat;
    std::string FText;
};

// The one shared copy of a type name or vendor text; safe from any thread.
const std::string* InternFHIRText(const std::string& AText);

// The value of every repeating member.
class TMVFHIRArray : public TMVTypedArray {
public:
    TMVFHIRArray() { FClassFlags |= cfFHIRArray; }
    std::unique_ptr<TMVValue> Create() const override;

    std::string TypeName() const { return FIdentity.Name(); }
    TMVFHIRVersion FHIRVersion() const { return FIdentity.Version(); }
    const std::string& FHIRTypeVendor() const { return FIdentity.Vendor(); }
    void SetFHIRType(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor) {
        FIdentity.Set(AName, AVersion, AVendor);
    }
    void SetFHIRType(const TMVFHIRDefinitionInfo& AInfo) { FIdentity.Set(AInfo); }
    TMVFHIRDefinition* ChoiceType() const { return FChoiceType; }

    // The JSON text.
    std::string AsString() const override;
    void AppendJSON(std::string& AOut) const override;
    // The item elements, named by the array's member definition.
    std::string AsXML() const override;
    void AppendXML(std::string& AOut) const override;
    std::unique_ptr<TMVValue> NewItem() override;
    bool IsValid() const override;

private:
    TMVFHIRTypeIdentity FIdentity;
    TMVFHIRDefinition* FChoiceType = nullptr;
};

// The value as a FHIR object, primitive or array; nullptr when it is none
// (as dynamic_cast, without its cost).
inline TMVFHIRObject* FHIRObjectOf(TMVValue* AValue) {
    return AValue && AValue->HasClassFlag(cfFHIRObject) ? static_cast<TMVFHIRObject*>(AValue) : nullptr;
}
inline const TMVFHIRObject* FHIRObjectOf(const TMVValue* AValue) {
    return AValue && AValue->HasClassFlag(cfFHIRObject) ? static_cast<const TMVFHIRObject*>(AValue) : nullptr;
}
inline TPrimitive* PrimitiveOf(TMVValue* AValue) {
    return AValue && AValue->HasClassFlag(cfPrimitive) ? static_cast<TPrimitive*>(AValue) : nullptr;
}
inline const TPrimitive* PrimitiveOf(const TMVValue* AValue) {
    return AValue && AValue->HasClassFlag(cfPrimitive) ? static_cast<const TPrimitive*>(AValue) : nullptr;
}
inline TMVFHIRArray* FHIRArrayOf(TMVValue* AValue) {
    return AValue && AValue->HasClassFlag(cfFHIRArray) ? static_cast<TMVFHIRArray*>(AValue) : nullptr;
}
inline const TMVFHIRArray* FHIRArrayOf(const TMVValue* AValue) {
    return AValue && AValue->HasClassFlag(cfFHIRArray) ? static_cast<const TMVFHIRArray*>(AValue) : nullptr;
}
// The type as a FHIR definition; nullptr when it is another type.
inline TMVFHIRDefinition* FHIRDefinitionOf(TMVType* AType) {
    return AType && AType->IsFHIRDefinition() ? static_cast<TMVFHIRDefinition*>(AType) : nullptr;
}
inline const TMVFHIRDefinition* FHIRDefinitionOf(const TMVType* AType) {
    return AType && AType->IsFHIRDefinition() ? static_cast<const TMVFHIRDefinition*>(AType) : nullptr;
}

// Stores AValue at APath below AObject, creating what is missing on the way:
// members become FHIR objects, typed arrays grow by one element, unimplemented
// objects get their members. The value is discarded when the path is empty or
// ends at a FHIR object or an array element.
void SetPathValue(TMVObject* AObject, const std::string& APath, std::unique_ptr<TMVValue> AValue);

// The member an element name from FHIR JSON or XML denotes: the member of
// that exact name, or the choice member whose alternative it names (then
// ADefinition is the alternative's type).
TMVPair* FindMember(TMVFHIRObject* AObject, std::string_view AName, TMVFHIRDefinition*& ADefinition);

}  // namespace mv
