// FHIR definitions, the registry and factory, and FHIR objects.
#include "mvfhir/mvFHIRObject.h"

#include "mvFHIRLibraryFile.h"
#include "mvFHIRLexical.h"
#include "mvFHIRReading.h"
#include "mvReadArena.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_set>

namespace mv {

namespace {

// Guards the definitions' lazily filled caches.
std::mutex& DefinitionCacheMutex() {
    // A function-local static is made on first use, thread-safely, so definitions built while
    // other statics are still being set up find the mutex ready. The same holds for the two
    // mutexes below. None of them is recursive: a thread that takes one it already holds would
    // deadlock.
    static std::mutex mutex;
    return mutex;
}

// Guards the resolution of base and member types (which itself reads the
// caches: always taken before DefinitionCacheMutex, never inside it).
std::mutex& DefinitionLinkMutex() {
    static std::mutex mutex;
    return mutex;
}

// Guards the definitions' member layouts.
std::mutex& DefinitionLayoutMutex() {
    static std::mutex mutex;
    return mutex;
}

// The value classes a definition's data type names.
enum TDataKind : std::uint8_t { dkOther, dkVaries, dkInteger, dkInt64, dkBoolean, dkFloat, dkDouble, dkDateTime };

// Turns the data type's name into a small number once, in MakeInfo, so that creating a value is a
// switch rather than a run of text comparisons. A name not in the table, the empty one included,
// gives dkOther, for which both factories below make a string.
TDataKind DataKindOf(const std::string& ADataType) {
    static const std::pair<const char*, TDataKind> kKinds[] = {
        {"Varies", dkVaries}, {"integer", dkInteger}, {"Int64", dkInt64},   {"boolean", dkBoolean},
        {"float", dkFloat},   {"double", dkDouble},   {"datetime", dkDateTime}};
    for (const auto& [name, kind] : kKinds)
        if (SameText(ADataType, name)) return kind;
    return dkOther;
}

// Makes the FHIR object for a definition of kind 'P'. Both integer kinds share one class, as do
// both floating kinds. dkVaries must not come here, since the default would make it a string;
// CreateValue returns null for it first.
std::unique_ptr<TMVFHIRObject> NewPrimitive(std::uint8_t ADataKind) {
    switch (ADataKind) {
        case dkInteger:
        case dkInt64: return std::make_unique<TMVFHIRInteger>();
        case dkBoolean: return std::make_unique<TMVFHIRBoolean>();
        case dkFloat:
        case dkDouble: return std::make_unique<TMVFHIRFloat>();
        case dkDateTime: return std::make_unique<TMVFHIRDateTime>();
        default: return std::make_unique<TMVFHIRString>();
    }
}

// Makes the bare value, with no FHIR object around it, for a definition of kind 'D'. A date-time
// is held as a number here, where NewPrimitive gives it a class of its own. As there, CreateValue
// keeps dkVaries out.
std::unique_ptr<TMVValue> NewPlainValue(std::uint8_t ADataKind) {
    switch (ADataKind) {
        case dkInteger: return std::make_unique<TMVValueInteger>();
        case dkBoolean: return std::make_unique<TMVValueBoolean>();
        case dkFloat:
        case dkDateTime: return std::make_unique<TMVValueFloat>();
        default: return std::make_unique<TMVValueString>();
    }
}

}  // namespace

// ---- TMVFHIRDefinition ----

std::unique_ptr<TMVValue> TMVFHIRDefinition::Create() const { return std::make_unique<TMVFHIRDefinition>(); }

// Keeps the five properties as plain data and makes no member for them, which keeps loading a
// whole library cheap. FPartialMembers records that members are still owed; MakeCompletion makes
// them when something asks for the member list.
TMVFHIRDefinition::TMVFHIRDefinition(std::string AName, std::string ABaseTypeName, TMVFHIRVersion AVersion,
                                     char ADefType, std::string ADataType)
    : TMVFHIRDefinition() {
    FPendingMembers.emplace(
        TPendingMembers{std::move(AName), std::move(ABaseTypeName), AVersion, ADefType, std::move(ADataType)});
    FPartialMembers = true;
}

// Builds the full member list without changing the definition: the base class lists the stored
// pairs, and the pending properties are made as new pairs that the completion owns. Without
// pending properties the base class's result stands as it is.
std::unique_ptr<TMVCompletedMembers> TMVFHIRDefinition::MakeCompletion() const {
    // The members live as long as the definition, not as a read that may
    // have asked for them.
    const detail::TReadArenaPause pause;
    std::unique_ptr<TMVCompletedMembers> completed = TMVType::MakeCompletion();
    if (!FPartialMembers || !FPendingMembers) return completed;
    // Made as the setters would have added them; a change folds them in
    // first, so no member is stored yet.
    const TPendingMembers& pending = *FPendingMembers;
    // The made values need a parent they can point to, though this method is const; only their
    // parent link uses the cast.
    auto* self = const_cast<TMVFHIRDefinition*>(this);
    std::vector<TMVPair*> stored = std::move(completed->Order);
    // A vector that was moved from is valid but its content is unspecified, so it is emptied
    // explicitly before the made pairs go in.
    completed->Order.clear();
    auto make = [&](const char* AName, std::unique_ptr<TMVValue> AValue) {
        AValue->set_ParentNode(self);
        completed->Made.push_back(std::make_unique<TMVPair>(AName, std::move(AValue)));
        completed->Order.push_back(completed->Made.back().get());
    };
    completed->Made.reserve(6);
    make("name", std::make_unique<TMVValueString>(pending.Name));
    make("base", std::make_unique<TMVValueString>(pending.BaseTypeName));
    make("version", std::make_unique<TMVValueInteger>(pending.Version));
    make("deftype", std::make_unique<TMVValueString>(std::string(1, pending.DefType)));
    // An empty data type gets no member, just as DefinitionFromRecord leaves it unset, so that a
    // definition read from packed bytes and one read from JSON compare equal in SameAs.
    if (!pending.DataType.empty()) make("datatype", std::make_unique<TMVValueString>(pending.DataType));
    // The vendor is empty for a library definition, which leaves two underscores side by side:
    // version 4 gives "4__". AddType and DefinitionFromRecord build the same text from version and
    // vendor.
    make("schema", std::make_unique<TMVValueString>(std::to_string(static_cast<int>(pending.Version)) + "__"));
    // The pairs stored already follow the made ones, because the properties would have been set
    // before anything else.
    completed->Order.insert(completed->Order.end(), stored.begin(), stored.end());
    return completed;
}

// Once the base class has folded the made pairs into the stored ones, the pending copy must go:
// MakeCompletion would otherwise make the same members a second time.
void TMVFHIRDefinition::CompletionFolded() {
    TMVType::CompletionFolded();
    FPendingMembers.reset();
}

// The writers read the stored members: the pending ones are made first.
void TMVFHIRDefinition::AppendJSON(std::string& AOut) const {
    EnsureComplete();
    TMVType::AppendJSON(AOut);
}

bool TMVFHIRDefinition::IsNull() const {
    EnsureComplete();
    return TMVType::IsNull();
}

// The version is stored as a plain integer and cut to one byte, as the loader does: 259 would read
// as 3.
TMVFHIRVersion TMVFHIRDefinition::Version() const {
    return static_cast<TMVFHIRVersion>(GetInteger("version") & 0xFF);
}

TMVTypedObject* TMVFHIRDefinition::Add(const std::string& AName, const std::string& AType, int AMin, int AMax,
                                        TMVNodeType NodeType, bool, const std::string& AVendor,
                                        const std::string& AChoiceType) {
    Items();  // pending items come first
    return AddStoredItem(AName, AType, AMin, AMax, NodeType, AVendor, AChoiceType);
}

// Adds the item without loading pending ones first, which is why LoadItems uses it and not Add:
// going back through Items() from inside the load would enter the same call_once again. The
// definition owns the item; the pointer returned is for the caller's use only.
TMVTypedObject* TMVFHIRDefinition::AddStoredItem(const std::string& AName, const std::string& AType, int AMin,
                                                 int AMax, TMVNodeType NodeType, const std::string& AVendor,
                                                 const std::string& AChoiceType) {
    auto item = std::make_unique<TMVTypedObject>();
    item->SetString("name", AName);
    item->SetString("typename", AType);
    item->SetInteger("version", Version());
    item->SetString("vendor", AVendor);
    item->SetInteger("nodetype", NodeType);
    item->SetInteger("min", AMin);
    item->SetInteger("max", AMax);
    item->SetString("choicetype", AChoiceType);
    TMVTypedObject* added = item.get();
    StoredItems().AddItem(std::move(item));
    // Links and layout were made without this item. Clearing the stamp and the published layout
    // makes the next use work them out again; layouts already handed out stay alive in FLayouts.
    FLinkedGeneration.store(0);
    FLayoutReady.store(nullptr);
    return added;
}

// AFields must be a view into AText: the shared pointer is what keeps those bytes alive until the
// items are read. APacked tells LoadItems which reader fits them, the packed one or the JSON one.
void TMVFHIRDefinition::set_PendingFields(std::shared_ptr<const std::string> AText, std::string_view AFields,
                                          bool APacked) {
    FPendingText = std::move(AText);
    FPendingFields = AFields;
    FPendingPacked = APacked;
    // Stored last and with release order, so that a thread that sees the flag set also sees the
    // text, the view and the form written before it.
    FItemsPending.store(true, std::memory_order_release);
}

// Reads the pending fields into items once, however many threads ask at the same time: the others
// wait in call_once until the items are complete. It is const because it fills in what the
// definition already stands for.
void TMVFHIRDefinition::LoadItems() const {
    std::call_once(FItemsOnce, [this] {
        // The items live as long as the definition, not as the read that
        // may have asked for them.
        const detail::TReadArenaPause pause;
        auto* self = const_cast<TMVFHIRDefinition*>(this);
        if (FPendingPacked) {
            for (const detail::TPackedField& field : detail::ReadPackedFields(FPendingFields))
                self->AddStoredItem(field.Name, field.Type, field.Min, field.Max,
                                    static_cast<TMVNodeType>(field.NodeType), "", field.ChoiceType);
        } else {
            // The view holds just the "fields" array, so parsing starts at its first byte.
            std::size_t position = 0;
            std::unique_ptr<TMVValue> parsed = ParseJSON(FPendingFields, position);
            if (auto* fields = dynamic_cast<TMVArray*>(parsed.get())) {
                for (const auto& entry : fields->List()) {
                    // No check is needed on the cast: DefinitionFromRecord refused the library if
                    // an entry of the array was not an object.
                    auto* field = static_cast<const TMVObject*>(entry.get());
                    self->AddStoredItem(field->GetString("nm"), field->GetString("ty"),
                                        static_cast<int>(field->GetInteger("mn")),
                                        static_cast<int>(field->GetInteger("mx")),
                                        static_cast<TMVNodeType>(field->GetInteger("nt")), "", field->GetString("CT"));
                }
            }
        }
        // Gives up this definition's share of the library text, which is freed when the last
        // definition holding it has read its items. The view points into that text and is cleared
        // with it.
        self->FPendingText.reset();
        self->FPendingFields = {};
        FItemsPending.store(false, std::memory_order_release);
    });
}

// Copies the item properties that are needed often into a flat list, so that later readers do not
// look them up by name. FMembersCount tells whether the list is current: with three items and a
// count of three it is returned without a lock.
const std::vector<TMVFHIRMemberInfo>& TMVFHIRDefinition::Members() const {
    // Items only change while the definition is built; then the count matches.
    const std::size_t count = Items().List().size();
    if (FMembersCount.load(std::memory_order_acquire) == count) return FMembers;
    // The call to Items() above comes before the lock, so that a first load does not run while the
    // cache mutex is held.
    std::lock_guard<std::mutex> lock(DefinitionCacheMutex());
    if (FMembersCount.load(std::memory_order_relaxed) != count) {
        FMembers.clear();
        for (const auto& entry : Items().List()) {
            auto* item = static_cast<TMVTypedObject*>(entry.get());
            FMembers.push_back({item, item->GetString("name"), item->GetString("typename"), item->GetString("vendor"),
                                static_cast<int>(item->GetInteger("max")),
                                static_cast<TMVNodeType>(item->GetInteger("nodetype"))});
        }
        // Published after the list is filled. A thread that reads this count with acquire order
        // outside the lock may then read FMembers as well.
        FMembersCount.store(count, std::memory_order_release);
    }
    return FMembers;
}

// Tells AddType and RegisterLoaded whether a definition given again is the one already registered.
// Members are compared first, then items. While both sides are still pending in the same form
// their bytes are compared, which avoids reading the items; bytes that differ only in spacing
// therefore count as a difference.
bool TMVFHIRDefinition::SameAs(const TMVFHIRDefinition& AOther) const {
    if (AsJSON() != AOther.AsJSON()) return false;
    // Items not read yet are compared as the text they will be read from.
    if (FItemsPending.load(std::memory_order_acquire) && AOther.FItemsPending.load(std::memory_order_acquire) &&
        FPendingPacked == AOther.FPendingPacked)
        return FPendingFields == AOther.FPendingFields;
    const auto& items = Items().List();
    const auto& others = AOther.Items().List();
    auto sameItem = [](const auto& A, const auto& B) { return A->AsJSON() == B->AsJSON(); };
    // With both ends given, std::equal also returns false when the two lists differ in length.
    return std::equal(items.begin(), items.end(), others.begin(), others.end(), sameItem);
}

// Gathers the properties that creating and looking up values needs, so that later calls read one
// struct. The lock lets one thread build it; a thread that waited finds FInfo set and returns it.
// Name(), Vendor() and the other getters run under the lock, so they must not call Info() or
// Members(), which take the same mutex.
const TMVFHIRDefinitionInfo& TMVFHIRDefinition::MakeInfo() const {
    std::lock_guard<std::mutex> lock(DefinitionCacheMutex());
    if (!FInfo) {
        const std::string name = Name();
        const std::string vendor = Vendor();
        const TMVFHIRVersion version = Version();
        const char defType = DefType();
        const std::string dataType = DataType();
        FInfo = std::make_unique<TMVFHIRDefinitionInfo>(TMVFHIRDefinitionInfo{
            defType, dataType, version, InternFHIRText(name), InternFHIRText(vendor),
            TMVFHIRLibraryHelper::TypeKey(name, version, vendor), InternFHIRTypeName(name, version, vendor),
            DataKindOf(dataType),
            static_cast<std::uint8_t>(detail::LexicalTypeFor(defType, name))});
        FInfoReady.store(FInfo.get(), std::memory_order_release);
    }
    return *FInfo;
}

// Builds the layout with no lock held, so two threads may build one at the same time. The lock
// below then decides which is kept: a published layout of the same or a later registry generation
// wins and the new one is dropped.
const TMVFHIRLayout& TMVFHIRDefinition::MakeLayout() const {
    TMVFHIRLibraryHelper* registry = GlobalFHIRLibrary();
    // Built outside the caches' locks (building links types, which takes them).
    std::unique_ptr<TMVFHIRLayout> built = registry->BuildLayout(*this);
    std::lock_guard<std::mutex> lock(DefinitionLayoutMutex());
    const TMVFHIRLayout* ready = FLayoutReady.load(std::memory_order_relaxed);
    if (ready && ready->Generation >= built->Generation) return *ready;
    // Earlier layouts stay in the list because objects hold plain pointers to them in FLayout.
    // Removing one would leave such objects pointing at freed memory.
    FLayouts.push_back(std::move(built));
    FLayoutReady.store(FLayouts.back().get(), std::memory_order_release);
    return *FLayouts.back();
}

// The published pointer is cleared before the struct it points to is destroyed. A reference
// returned by Info() earlier is invalid after this, so the caller must hold none. Layouts are only
// withdrawn, not destroyed, and objects that use them keep working.
void TMVFHIRDefinition::ResetCaches() {
    FInfoReady.store(nullptr);
    FInfo.reset();
    FLinkedGeneration.store(0);
    FLayoutReady.store(nullptr);
}

// ---- TMVFHIRLibraryHelper ----

std::string TMVFHIRLibraryHelper::TypeKey(const std::string& AName, TMVFHIRVersion AVersion,
                                          const std::string& AVendor) {
    // Name, version and vendor together name a type: version 3, vendor "X" and name "Patient" give
    // "3_X_Patient". An empty vendor still leaves its place, as in "3__Patient". PackedTypeKey
    // must produce the same text for a definition without vendor.
    return std::to_string(static_cast<int>(AVersion)) + "_" + AVendor + "_" + AName;
}

// Registers a definition unless an equal one is there already, in which case Value is destroyed
// and the registered one is returned. Callers must therefore go on with the result and not with a
// pointer they kept to Value.
TMVFHIRDefinition* TMVFHIRLibraryHelper::AddType(std::unique_ptr<TMVFHIRDefinition> Value) {
    // Set before the comparison below: the schema is a member, and a definition without it would
    // not equal the registered one.
    Value->set_Schema(std::to_string(static_cast<int>(Value->Version())) + "_" + Value->Vendor() + "_");
    TMVFHIRDefinition* registered = FHIRDefinitionOf(FindDefinition(Value->Id()));
    if (registered && registered->SameAs(*Value)) return registered;
    TMVFHIRDefinition* added = Value.get();
    AddDefinition(std::move(Value));
    // Raised after the definition is in the registry. Definitions linked under the old number link
    // again on next use, and by then they find the new type.
    FGeneration.fetch_add(1, std::memory_order_acq_rel);
    return added;
}

// Returns null both when nothing is registered at the key and when another name holds it. Info()
// may take the cache mutex, so this must not be called while that mutex is held; the link mutex
// may be held, as LinkDefinition does.
TMVFHIRDefinition* TMVFHIRLibraryHelper::GetType(const std::string& AName, TMVFHIRVersion AVersion,
                                                 const std::string& AVendor) const {
    const std::string key = TypeKey(AName, AVersion, AVendor);
    TMVFHIRDefinition* found = FHIRDefinitionOf(DefinitionAtKey(key));
    // The key is a checksum: another name may share it.
    return found && found->Info().ClassKey == key ? found : nullptr;
}

// A second registration under the same key replaces the first. The map has no lock, here or where
// it is read, so classes are to be registered before other threads create objects.
void TMVFHIRLibraryHelper::RegisterClass(const std::string& AName, TMVFHIRVersion AVersion,
                                         const std::string& AVendor, TMVFHIRClassFactory AFactory) {
    FClasses[TypeKey(AName, AVersion, AVendor)] = std::move(AFactory);
}

void TMVFHIRLibraryHelper::UnregisterClass(const std::string& AName, TMVFHIRVersion AVersion,
                                           const std::string& AVendor) {
    FClasses.erase(TypeKey(AName, AVersion, AVendor));
}

std::unique_ptr<TMVFHIRObject> TMVFHIRLibraryHelper::NewRegisteredObject(const std::string& AName,
                                                                         TMVFHIRVersion AVersion,
                                                                         const std::string& AVendor) const {
    return NewRegisteredObject(TypeKey(AName, AVersion, AVendor));
}

// Null tells the caller to fall back on a built-in class, which is the usual case.
std::unique_ptr<TMVFHIRObject> TMVFHIRLibraryHelper::NewRegisteredObject(const std::string& AClassKey) const {
    if (FClasses.empty()) return nullptr;
    auto found = FClasses.find(AClassKey);
    return found == FClasses.end() ? nullptr : found->second();
}

// Chooses the class from the definition's kind: 'D' makes a bare value, 'P' a primitive, 'E' an
// enumeration, 'L' the placeholder of a choice, anything else a general object. Without a
// definition the result is an untyped object. The object is stamped with its type but its members
// are not made yet, which keeps creating deep structures cheap.
std::unique_ptr<TMVValue> TMVFHIRLibraryHelper::CreateValue(TMVFHIRDefinition* ADefinition) const {
    if (!ADefinition) return std::make_unique<TMVFHIRObject>();
    const TMVFHIRDefinitionInfo& info = ADefinition->Info();
    const char kind = info.DefType;
    if (kind == 'D') {
        if (info.DataKind == dkVaries) return nullptr;
        return NewPlainValue(info.DataKind);
    }
    // Tested before registered classes are looked up, so a class registered for such a type is not
    // used. NewMemberValue turns the null into an empty plain value.
    if (kind == 'P' && info.DataKind == dkVaries) return nullptr;

    // Most programs register no classes: no lookup then.
    std::unique_ptr<TMVFHIRObject> object = FClasses.empty() ? nullptr : NewRegisteredObject(info.ClassKey);
    if (!object) {
        switch (kind) {
            case 'P': object = NewPrimitive(info.DataKind); break;
            case 'E': object = std::make_unique<TMVFHIREnum>(); break;
            case 'L': object = std::make_unique<TElement>(); break;
            default: object = std::make_unique<TMVFHIRObject>(); break;
        }
    }
    // A placeholder remembers the choice it stands for. SetObject copies this to the object that
    // takes its place, which would otherwise lose the link to the choice.
    if (kind == 'L') object->set_ChoiceType(ADefinition);
    object->set_TypeObject(ADefinition);
    object->SetFHIRType(info);
    return object;
}

// Makes every member of a type at once. A FHIR definition has a layout that lists its members and
// the inherited ones in order; other types are walked up to their base here.
void TMVFHIRLibraryHelper::ImplementType(TMVTypedObject* AObject, TMVType* ADefinition) {
    if (auto* definition = FHIRDefinitionOf(ADefinition)) {
        const TMVFHIRLayout& layout = definition->Layout();
        for (std::size_t i = 0; i < layout.Members.size(); ++i) {
            auto pair = std::make_unique<TMVPair>(layout.Members[i].Name, NewMemberValue(layout.Members[i]));
            // The position in the layout is kept on the pair. ReachMember and MakeCompletion find
            // and place members by this number rather than by name.
            pair->set_Order(static_cast<int>(i));
            AObject->AddPair(std::move(pair));
        }
        return;
    }
    std::vector<TMVType*> applied;
    ImplementChain(AObject, ADefinition, applied);
}

// AObject must be a FHIR object, since the cast is not checked; its release and vendor are used to
// look up base types by name. AApplied carries the types already visited.
void TMVFHIRLibraryHelper::ImplementChain(TMVTypedObject* AObject, TMVType* ADefinition,
                                          std::vector<TMVType*>& AApplied) {
    auto* owner = static_cast<TMVFHIRObject*>(AObject);
    std::vector<const TMVFHIRDefinition*> chain;
    CollectChain(ADefinition, owner->FHIRVersion(), owner->FHIRTypeVendor(), AApplied, chain);
    for (const TMVFHIRDefinition* definition : chain) {
        for (const TMVFHIRMemberInfo& info : definition->Members()) {
            // A maximum of -1 means that the member repeats, so NewMemberValue makes an array for
            // it.
            const TMVFHIRLayoutMember member{info, TMVSharedName{InternFHIRText(info.Name)},
                                             static_cast<TMVFHIRDefinition*>(info.Item->TypeObject()), info.Max == -1,
                                             false};
            AObject->AddPair(std::make_unique<TMVPair>(member.Name, NewMemberValue(member)));
        }
    }
}

// Lists a type's FHIR definitions with the base first, linking each on the way. For Patient, based
// on DomainResource, based on Resource, AChain becomes Resource, DomainResource, Patient, so
// inherited members come before a type's own. AVisited ends the walk when base types form a loop.
void TMVFHIRLibraryHelper::CollectChain(TMVType* ADefinition, TMVFHIRVersion AVersion, const std::string& AVendor,
                                        std::vector<TMVType*>& AVisited,
                                        std::vector<const TMVFHIRDefinition*>& AChain) const {
    if (!ADefinition || std::find(AVisited.begin(), AVisited.end(), ADefinition) != AVisited.end()) return;
    AVisited.push_back(ADefinition);
    auto* definition = FHIRDefinitionOf(ADefinition);
    if (definition) {
        LinkDefinition(*definition);
    } else if (!ADefinition->BaseType() && !ADefinition->BaseTypeName().empty()) {
        // Held for this block only. The recursive call below may take the same mutex in
        // LinkDefinition, so it must be free again by then.
        std::lock_guard<std::mutex> lock(DefinitionLinkMutex());
        ADefinition->set_BaseType(GetType(ADefinition->BaseTypeName(), AVersion, AVendor));
    }
    if (ADefinition->BaseType()) CollectChain(ADefinition->BaseType(), AVersion, AVendor, AVisited, AChain);
    // Added after the recursion has returned, which is what puts the base types in front.
    if (definition) AChain.push_back(definition);
}

// Makes the empty value a member starts with. A repeating member gets an array without elements
// that knows its element type, so that NewItem can make elements later; this also holds when the
// type is unknown, but then the elements are untyped.
std::unique_ptr<TMVValue> TMVFHIRLibraryHelper::NewMemberValue(const TMVFHIRLayoutMember& AMember) const {
    std::unique_ptr<TMVValue> value;
    if (AMember.IsArray) {
        auto array = std::make_unique<TMVFHIRArray>();
        if (AMember.Type) {
            array->set_TypeObject(AMember.Type);
            array->SetFHIRType(AMember.Type->Info());
        }
        value = std::move(array);
    } else {
        value = CreateValue(AMember.Type);
    }
    // A type that makes no value ("Varies") leaves a null plain value.
    if (!value) value = std::make_unique<TMVValue>();
    // Links the value to the item that declared it, for arrays and single values alike.
    value->set_ItemDefinition(AMember.Info.Item);
    return value;
}

// Flattens a type and its base types into one member list with an index by name, which objects of
// the type share. It links types and so takes the link and cache mutexes; the caller must hold
// neither.
std::unique_ptr<TMVFHIRLayout> TMVFHIRLibraryHelper::BuildLayout(const TMVFHIRDefinition& ADefinition) const {
    TMVFHIRLibraryHelper* registry = GlobalFHIRLibrary();
    auto layout = std::make_unique<TMVFHIRLayout>();
    // Read before the chain is collected. If the registry changes during the build, the layout
    // carries the older number and does not pass for a current one.
    layout->Generation = registry->Generation();
    layout->Registry = registry;
    const TMVFHIRDefinitionInfo& info = ADefinition.Info();
    std::vector<TMVType*> visited;
    std::vector<const TMVFHIRDefinition*> chain;
    // The cast is needed because linking writes the base and member types into the definition.
    CollectChain(const_cast<TMVFHIRDefinition*>(&ADefinition), info.Version, *info.Vendor, visited, chain);
    for (const TMVFHIRDefinition* definition : chain)
        for (const TMVFHIRMemberInfo& member : definition->Members())
            layout->Members.push_back({member, TMVSharedName{InternFHIRText(member.Name)},
                                       static_cast<TMVFHIRDefinition*>(member.Item->TypeObject()),
                                       member.Max == -1, member.Item->GetString("choicetype") == "R"});
    // Member names go into the index before the names of choice alternatives. ValueIndex is the
    // position of the first member called "value"; it stays negative when there is none, and a
    // primitive then refuses to keep its value inline.
    for (std::size_t i = 0; i < layout->Members.size(); ++i) {
        if (layout->ValueIndex < 0 && layout->Members[i].Info.Name == "value") layout->ValueIndex = static_cast<int>(i);
        layout->ByName.Add(layout->Members[i].Info.Name, TMVFHIRLayoutEntry{static_cast<int>(i), false, nullptr});
    }
    // Choice alternatives, where no member has the name.
    for (std::size_t i = 0; i < layout->Members.size(); ++i) {
        const TMVFHIRLayoutMember& member = layout->Members[i];
        if (!member.Type || member.Type->DefType() != 'L' || member.Info.Name.empty()) continue;
        const TMVFHIRDefinitionInfo& choice = member.Type->Info();
        // Each alternative leads to the choice member it is stored in. With a member "value" at
        // position 3, the alternative "valueString" gets an entry for position 3 with the type of
        // its own. The type is null if it is not registered.
        for (const TMVFHIRMemberInfo& alternative : member.Type->Members()) {
            if (!alternative.Name.starts_with(member.Info.Name)) continue;
            TMVFHIRDefinition* type = registry->GetType(alternative.TypeName, choice.Version, *choice.Vendor);
            layout->ByName.Add(alternative.Name, TMVFHIRLayoutEntry{static_cast<int>(i), true, type});
        }
    }
    return layout;
}

void TMVFHIRLibraryHelper::LinkDefinition(TMVFHIRDefinition& ADefinition) const {
    // Lookups use the global registry, where the definitions of every object
    // live (as they always have), under the definition's own version.
    TMVFHIRLibraryHelper* registry = GlobalFHIRLibrary();
    // Read once and stamped at the end. If a type is registered meanwhile, the stamp is already
    // out of date and the next call links again.
    const unsigned generation = registry->Generation();
    if (ADefinition.LinkedGeneration() == generation) return;
    std::lock_guard<std::mutex> lock(DefinitionLinkMutex());
    // Checked again under the lock, because another thread may have finished the linking while
    // this one waited.
    if (ADefinition.LinkedGeneration() == generation) return;
    const TMVFHIRDefinitionInfo& info = ADefinition.Info();
    const std::string baseName = ADefinition.BaseTypeName();
    // The registered definitions of the names: a type registered again since
    // the last link (a changed library) replaces the one linked before, which
    // stays alive for the objects made with it. Other threads read these
    // links without the lock: a link that has not changed is never written.
    if (!baseName.empty())
        if (TMVFHIRDefinition* base = registry->GetType(baseName, info.Version, *info.Vendor);
            base && ADefinition.BaseType() != base)
            ADefinition.set_BaseType(base);
    // Members are looked up by their own vendor but with the version of the definition. A name
    // that is not registered leaves the existing link as it was.
    for (const TMVFHIRMemberInfo& member : ADefinition.Members())
        if (TMVFHIRDefinition* type = registry->GetType(member.TypeName, info.Version, member.Vendor);
            type && member.Item->TypeObject() != type)
            member.Item->set_TypeObject(type);
    // Stamped only after the links are set: the check at the top lets other threads skip the lock
    // once they see this number.
    ADefinition.set_LinkedGeneration(generation);
}

// Uses the class registered for the type if there is one, and stamps and fills it here; the
// general object does both in its constructor. A type that is not in the registry still gives an
// object with its name, but without members.
std::unique_ptr<TMVFHIRObject> TMVFHIRLibraryHelper::CreateResource(const std::string& AName,
                                                                    TMVFHIRVersion AFHIRVersion,
                                                                    const std::string& AVendor) {
    std::unique_ptr<TMVFHIRObject> object = NewRegisteredObject(AName, AFHIRVersion, AVendor);
    if (!object) return std::make_unique<TMVFHIRObject>(AName, AFHIRVersion, AVendor);
    object->SetFHIRType(AName, AFHIRVersion, AVendor);
    object->Init();
    return object;
}

TMVFHIRLibraryHelper* GlobalFHIRLibrary() {
    static TMVFHIRLibraryHelper library;
    return &library;
}

// ---- FHIR objects ----

std::unique_ptr<TMVValue> TMVFHIRValue::Create() const { return std::make_unique<TMVFHIRValue>(); }

// The interned texts are never destroyed, not even at exit: objects that a
// static or another thread still holds then may point to them.
const std::string* InternFHIRText(const std::string& AText) {
    static std::mutex& mutex = *new std::mutex;
    static std::unordered_set<std::string>& texts = *new std::unordered_set<std::string>;
    std::lock_guard<std::mutex> lock(mutex);
    // Equal texts give the same address, so interned texts can be compared by pointer. The set
    // keeps each element in its own node, so an address stays valid while the set grows.
    return &*texts.insert(AText).first;
}

namespace {

const TMVFHIRTypeName* NoTypeName() {
    static const TMVFHIRTypeName* none = InternFHIRTypeName("", fverUnknown, "");
    return none;
}

}  // namespace

// Gives one shared record for each combination of name, version and vendor. The key can use the
// addresses of the texts, since interning makes equal texts share one. The mutex here is separate
// from the one in InternFHIRText, and both texts are interned before it is taken.
const TMVFHIRTypeName* InternFHIRTypeName(const std::string& AName, TMVFHIRVersion AVersion,
                                          const std::string& AVendor) {
    const std::string* name = InternFHIRText(AName);
    const std::string* vendor = InternFHIRText(AVendor);
    // Never destroyed, as the texts are not.
    static std::mutex& mutex = *new std::mutex;
    static auto& names =
        *new std::map<std::tuple<const std::string*, TMVFHIRVersion, const std::string*>, TMVFHIRTypeName>;
    std::lock_guard<std::mutex> lock(mutex);
    return &names.try_emplace({name, AVersion, vendor}, TMVFHIRTypeName{name, AVersion, vendor}).first->second;
}

TMVFHIRTypeIdentity::TMVFHIRTypeIdentity() : FType(NoTypeName()) {}

void TMVFHIRTypeIdentity::Set(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor) {
    FType = InternFHIRTypeName(AName, AVersion, AVendor);
}

// Values come from the read arena, whose objects are aligned to kValueAlignment.
static_assert(alignof(TPrimitive) <= detail::kValueAlignment && alignof(TMVPair) <= detail::kValueAlignment);

TMVFHIRObject::TMVFHIRObject(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor)
    : TMVFHIRObject() {
    InitFHIRType(AName, AVersion, AVendor);
    Init();
}

TMVFHIRObject::~TMVFHIRObject() = default;

std::unique_ptr<TMVValue> TMVFHIRObject::Create() const { return std::make_unique<TMVFHIRObject>(); }

// The first type sticks: an object that already has a name keeps it.
void TMVFHIRObject::InitFHIRType(const std::string& AName, TMVFHIRVersion AVersion, const std::string& AVendor) {
    if (FIdentity.Name().empty()) SetFHIRType(AName, AVersion, AVendor);
}

// Looks up the type and makes its members. Without a name, a known version or a registered type
// the object stays without members, and that is no error.
void TMVFHIRObject::Init() {
    if (FIdentity.Name().empty() || FIdentity.Version() == fverUnknown) return;
    if (!FType) FType = GlobalFHIRLibrary()->GetType(FIdentity.Name(), FIdentity.Version(), FIdentity.Vendor());
    if (FType) DoImplementType(FType);
}

void TMVFHIRObject::DoImplementType(TMVType* ADefinition) {
    GlobalFHIRLibrary()->ImplementType(this, ADefinition);
    if (TMVFHIRDefinition* definition = FHIRDefinitionOf(ADefinition)) FLayout = &definition->Layout();
    FTypeImplemented = true;
}

// Takes on the type without making members: it only notes the layout, and ReachMember or
// MakeCompletion make members when they are asked for. This works only from an empty list, as
// positions are counted from the layout; with members present, or with a type that has no layout,
// they are all made now.
void TMVFHIRObject::ImplementPartially(TMVType* ADefinition) {
    TMVFHIRDefinition* definition = FHIRDefinitionOf(ADefinition);
    if (!definition || !FList.empty()) {
        DoImplementType(ADefinition);
        return;
    }
    FLayout = &definition->Layout();
    FTypeImplemented = true;
    FPartialMembers = !FLayout->Members.empty();
}

// Returns the object to the state before reading while keeping its type. The list must be empty
// before ImplementPartially runs, or that would make every member at once.
void TMVFHIRObject::ClearForReading() {
    // A primitive's value kept inline moves into its members first, to go with them.
    SettleMembers();
    FList.clear();
    FPartialMembers = false;
    FLayout = nullptr;
    FTypeImplemented = false;
    if (FType) ImplementPartially(FType);
}

// Needs a layout and a valid position. The parent is set here because the pair may end up in a
// completion, which does not go through AddPair.
std::unique_ptr<TMVPair> TMVFHIRObject::NewLayoutPair(int AIndex) const {
    const TMVFHIRLayoutMember& member = FLayout->Members[static_cast<std::size_t>(AIndex)];
    auto pair = std::make_unique<TMVPair>(member.Name, FLayout->Registry->NewMemberValue(member));
    pair->set_Order(AIndex);
    pair->Value()->set_ParentNode(const_cast<TMVFHIRObject*>(this));
    return pair;
}

// Finds the member at a layout position, making it if it is still owed. With positions 0, 2 and 4
// held, asking for 2 returns that pair, asking for 3 inserts a new one before 4, and asking for 5
// appends. It returns null without a layout or for a position outside it.
TMVPair* TMVFHIRObject::ReachMember(int ALayoutIndex) {
    // Members made for readers must become stored ones first, or this would make a second pair for
    // the same position.
    FoldCompletion();
    if (!FLayout || ALayoutIndex < 0 || static_cast<std::size_t>(ALayoutIndex) >= FLayout->Members.size())
        return nullptr;
    // Members are held in layout order; content kept without a member (order
    // -1) stays right after the member it followed.
    std::size_t at = FList.size();
    // Text usually names the members in layout order: a new one goes last
    // (unless kept content, order -1, is last: it may stand before members
    // of lower positions).
    const int lastOrder = FList.empty() ? -1 : FList.back()->Order();
    const bool past = FList.empty() || (lastOrder >= 0 && lastOrder < ALayoutIndex);
    if (past && FPartialMembers) {
        FList.push_back(NewLayoutPair(ALayoutIndex));
        return FList.back().get();
    }
    // Kept content has order -1 and so neither matches nor stops the scan: with 0, -1 and 4 held,
    // a new 2 goes in front of 4 and the kept content stays behind 0.
    for (std::size_t i = 0; !past && i < FList.size(); ++i) {
        const int order = FList[i]->Order();
        if (order == ALayoutIndex) return FList[i].get();
        if (order > ALayoutIndex) {
            at = i;
            break;
        }
    }
    if (!FPartialMembers) {
        // A member renamed or replaced by a program: found by its name.
        return FindPairByName(FLayout->Members[static_cast<std::size_t>(ALayoutIndex)].Info.Name);
    }
    FList.insert(FList.begin() + static_cast<std::ptrdiff_t>(at), NewLayoutPair(ALayoutIndex));
    return FList[at].get();
}

// Places the pair right behind AAfter. When AAfter is null or not in the list, the pair goes to
// the front.
void TMVFHIRObject::InsertAfter(const TMVPair* AAfter, std::unique_ptr<TMVPair> APair) {
    FoldCompletion();
    std::size_t at = 0;
    for (std::size_t i = 0; AAfter && i < FList.size(); ++i)
        if (FList[i].get() == AAfter) at = i + 1;
    if (APair->Value()) APair->Value()->set_ParentNode(this);
    FList.insert(FList.begin() + static_cast<std::ptrdiff_t>(at), std::move(APair));
}

// The members held and the missing ones in layout order; content kept
// without a member (order -1) stays right after the member it followed.
std::unique_ptr<TMVCompletedMembers> TMVFHIRObject::MakeCompletion() const {
    if (!FLayout) return TMVTypedObject::MakeCompletion();
    auto completed = std::make_unique<TMVCompletedMembers>();
    completed->Order.reserve(FLayout->Members.size() + 2);
    std::size_t next = 0;
    // Merges the held pairs with the layout. For three positions and the held orders 0, -1, 2 the
    // result is 0, the kept content, a newly made 1, then 2. FList itself is not touched: it keeps
    // its pairs, and the completion owns only the made ones.
    for (int i = 0; i < static_cast<int>(FLayout->Members.size()); ++i) {
        while (next < FList.size() && FList[next]->Order() < i) completed->Order.push_back(FList[next++].get());
        if (next < FList.size() && FList[next]->Order() == i) {
            completed->Order.push_back(FList[next++].get());
        } else {
            completed->Made.push_back(NewLayoutPair(i));
            completed->Order.push_back(completed->Made.back().get());
        }
    }
    while (next < FList.size()) completed->Order.push_back(FList[next++].get());
    return completed;
}

// This getter and the three below do not convert: a missing member or a value of another class
// gives an empty text, 0 or false.
std::string TMVFHIRObject::GetString(const std::string& AName) const {
    auto* value = dynamic_cast<TMVValueString*>(GetValue(AName));
    return value ? value->AsString() : std::string();
}

std::int64_t TMVFHIRObject::GetInteger(const std::string& AName) const {
    auto* value = dynamic_cast<TMVValueInteger*>(GetValue(AName));
    return value ? value->AsInteger() : 0;
}

bool TMVFHIRObject::GetBoolean(const std::string& AName) const {
    auto* value = dynamic_cast<TMVValueBoolean*>(GetValue(AName));
    return value ? value->AsBoolean() : false;
}

double TMVFHIRObject::GetFloat(const std::string& AName) const {
    auto* value = dynamic_cast<TMVValueFloat*>(GetValue(AName));
    return value ? value->AsFloat() : 0.0;
}

// AName may be a path of several steps here and in the setters below, since SetPathValue walks it.
void TMVFHIRObject::SetString(const std::string& AName, const std::string& AValue) {
    SetPathValue(this, AName, std::make_unique<TMVValueString>(AValue));
}

void TMVFHIRObject::SetInteger(const std::string& AName, std::int64_t AValue) {
    SetPathValue(this, AName, std::make_unique<TMVValueInteger>(AValue));
}

void TMVFHIRObject::SetBoolean(const std::string& AName, bool AValue) {
    SetPathValue(this, AName, std::make_unique<TMVValueBoolean>(AValue));
}

void TMVFHIRObject::SetFloat(const std::string& AName, double AValue) {
    SetPathValue(this, AName, std::make_unique<TMVValueFloat>(AValue));
}

// A choice member must remain one after its placeholder is replaced, so the choice type moves from
// the current object to the new one before the base class makes the exchange. Pending members are
// made first, or the pair would not be found.
void TMVFHIRObject::SetObject(const std::string& AName, std::unique_ptr<TMVValue> AObject) {
    detail::ImplementPending(this);
    if (auto* incoming = dynamic_cast<TMVFHIRObject*>(AObject.get())) {
        if (TMVPair* pair = FindPairByName(AName))
            if (auto* current = dynamic_cast<TMVFHIRObject*>(pair->Value()))
                incoming->set_ChoiceType(current->ChoiceType());
    }
    TMVTypedObject::SetObject(AName, std::move(AObject));
}

std::unique_ptr<TMVValue> TElement::Create() const { return std::make_unique<TElement>(); }
TMVFHIRString* TElement::idElement() const { return dynamic_cast<TMVFHIRString*>(GetObject("id")); }

std::string FHIRVersionName(TMVFHIRVersion AVersion) {
    switch (AVersion) {
        case fverDSTU1: return "DSTU1";
        case fverDSTU2: return "DSTU2";
        case fverSTU3: return "STU3";
        case fverR4: return "R4";
        default: return "unknown";
    }
}

namespace {

// The release an extension of this value belongs to, unless one is given.
TMVFHIRVersion ExtensionVersion(TMVFHIRVersion AGiven, const TElement* AValue) {
    if (AGiven != fverUnknown) return AGiven;
    if (AValue && AValue->FHIRVersion() != fverUnknown) return AValue->FHIRVersion();
    return fverSTU3;
}

}  // namespace

// Stamped as an Extension of the release first, so that its url and value are
// the members of that type (written "url" and "valueString", not as objects).
TExtension::TExtension(const std::string& AUrl, std::unique_ptr<TElement> AValue, TMVFHIRVersion AVersion)
    : TElement("Extension", ExtensionVersion(AVersion, AValue.get()), "") {
    set_Url(AUrl);
    // Moved only now: the base class initializer above still reads the value's release.
    set_Value(std::move(AValue));
}

std::unique_ptr<TMVValue> TExtension::Create() const { return std::make_unique<TExtension>(); }
std::unique_ptr<TMVValue> TPrimitive::Create() const { return std::make_unique<TPrimitive>(); }

TMVFHIRString::TMVFHIRString(const std::string& AValue) { set_value(AValue); }

std::unique_ptr<TMVValue> TMVFHIRString::Create() const { return std::make_unique<TMVFHIRString>(); }
std::unique_ptr<TMVValue> TMVFHIRDateTime::Create() const { return std::make_unique<TMVFHIRDateTime>(); }
std::unique_ptr<TMVValue> TMVFHIREnum::Create() const { return std::make_unique<TMVFHIREnum>(); }
std::unique_ptr<TMVValue> TMVFHIRInteger::Create() const { return std::make_unique<TMVFHIRInteger>(); }
std::unique_ptr<TMVValue> TMVFHIRBoolean::Create() const { return std::make_unique<TMVFHIRBoolean>(); }
std::unique_ptr<TMVValue> TMVFHIRFloat::Create() const { return std::make_unique<TMVFHIRFloat>(); }

// Prefers the text the number was read from, so that 1.50 does not lose its last zero, which
// carries precision in a FHIR decimal. The number is formatted only when no text was kept.
std::string TMVFHIRFloat::AsString() const {
    if (const TMVFHIRPrimitiveValue* kept = InlineValue()) return kept->Text;
    const auto* stored = StoredValueAs<TMVValueFloat>();
    if (stored && !stored->SourceText().empty()) return stored->SourceText();
    return FormatGeneralFloat(value(), 0);
}

// The view points into the inline value or the stored one, so it must not be used after the value
// changes.
std::string_view TPrimitive::ValueText() const {
    if (const TMVFHIRPrimitiveValue* kept = InlineValue()) return kept->Text;
    return StringValueText(StoredValue());
}

bool TPrimitive::HasValue() const {
    if (InlineValue()) return true;
    const TMVValue* value = StoredValue();
    return value && !value->IsNull();
}

// Keeps a value in the object itself, which saves the "value" pair. It is refused when all members
// are made already, when the type has no "value" member or when one is stored. AValue is not moved
// from in that case, so the caller can still store it the ordinary way.
bool TPrimitive::KeepValueInline(TMVFHIRPrimitiveValue&& AValue) {
    FoldCompletion();
    if (!FPartialMembers || !MemberLayout() || MemberLayout()->ValueIndex < 0 || StoredValue()) return false;
    // construct_at begins a new object in the storage of FInline, so a value held there must be
    // ended first.
    DropInline();
    std::construct_at(&FInline, std::move(AValue));
    FHasInline = true;
    return true;
}

namespace {

std::unique_ptr<TMVValue> NewValueOf(const TMVFHIRPrimitiveValue& AValue) {
    switch (AValue.Kind) {
        case vtInteger: return std::make_unique<TMVValueInteger>(AValue.Integer);
        case vtBoolean: return std::make_unique<TMVValueBoolean>(AValue.Boolean);
        // The text goes along with the number so that AsString can still return it as it was read.
        case vtFloat: return std::make_unique<TMVValueFloat>(AValue.Float, AValue.Text);
        default: return std::make_unique<TMVValueString>(AValue.Text);
    }
}

}  // namespace

// The "value" member holds the value kept inline. A stored one stays as it
// is (another thread may be reading it): the list holds a new one in its
// place.
std::unique_ptr<TMVCompletedMembers> TPrimitive::MakeCompletion() const {
    std::unique_ptr<TMVCompletedMembers> completed = TElement::MakeCompletion();
    if (!FHasInline) return completed;
    for (TMVPair*& pair : completed->Order) {
        if (pair->Name() != "value") continue;
        const bool made = std::any_of(completed->Made.begin(), completed->Made.end(),
                                      [&](const std::unique_ptr<TMVPair>& AMade) { return AMade.get() == pair; });
        // A pair made by this very completion is not visible to other threads yet, so its value
        // can be replaced directly.
        if (made) {
            pair->set_Value(NewValueOf(FInline));  // the placeholder's parent, this
            break;
        }
        auto filled = std::make_unique<TMVPair>(pair->Name(), NewValueOf(FInline));
        filled->set_Order(pair->Order());
        filled->Value()->set_ParentNode(const_cast<TPrimitive*>(this));
        // Records the stored pair whose place is taken. The loop variable refers to the slot in
        // Order, so the assignment below puts the new pair in the same position.
        completed->Replaced.push_back(pair);
        pair = filled.get();
        completed->Made.push_back(std::move(filled));
        break;
    }
    return completed;
}

// Tells whether the primitive carries anything besides its value, such as an id or extensions. It
// looks at stored pairs only; members still owed are empty and need not be made for this.
bool TPrimitive::HasExtras() const {
    for (const TMVPair* pair : StoredPairs())
        if (pair->Name() != "value" && pair->Value() && !pair->Value()->IsNull()) return true;
    return false;
}

// The content has no value of the model's own kinds, hence vtNull, but it is marked as not null so
// that it does not count as an absent value.
TMVFHIRUnknownContent::TMVFHIRUnknownContent(TMVFHIRFormat AFormat, std::string AText)
    : FContentFormat(AFormat), FText(std::move(AText)) {
    FValueType = vtNull;
    FIsNull = false;
}

std::unique_ptr<TMVValue> TMVFHIRUnknownContent::Create() const {
    return std::make_unique<TMVFHIRUnknownContent>(FContentFormat, std::string());
}

void TMVFHIRReadLog::Report(const std::string& APath, const std::string& AMessage) {
    // Names and values read may hold a NUL, which would cut the message of
    // a strict read (what() is a C string): issues and errors show it as
    // \u0000.
    const auto hasNul = [](const std::string& AText) { return AText.find('\0') != std::string::npos; };
    if (hasNul(APath) || hasNul(AMessage))
        FIssues.push_back({detail::ShowNulBytes(APath), detail::ShowNulBytes(AMessage)});
    else
        FIssues.push_back({APath, AMessage});
    // The issue is recorded before the throw, so the log also holds the one that stopped a strict
    // read.
    if (FMode == frmStrict) throw EMVFHIRReaderError(FIssues.back().Path, FIssues.back().Message);
}

// ---- TMVFHIRArray ----

std::unique_ptr<TMVValue> TMVFHIRArray::Create() const { return std::make_unique<TMVFHIRArray>(); }

std::string TMVFHIRArray::AsString() const { return AsJSON(); }

// Makes an element but does not add it. An array without a type gives an untyped object, and a
// type that makes no value gives null, which callers must expect.
std::unique_ptr<TMVValue> TMVFHIRArray::NewItem() {
    std::unique_ptr<TMVValue> item = GlobalFHIRLibrary()->CreateValue(static_cast<TMVFHIRDefinition*>(FType));
    if (item) item->set_ItemDefinition(FItemDefinition);
    return item;
}

// Elements that are not FHIR objects count as valid, and so does an empty array.
bool TMVFHIRArray::IsValid() const {
    return std::all_of(FArray.begin(), FArray.end(), [](const auto& item) {
        auto* object = dynamic_cast<TMVFHIRObject*>(item.get());
        return !object || object->IsValid();
    });
}

// ---- the array helper and its views ----

void TMVFHIRObjectArray::SetObjectAt(int AIndex, std::unique_ptr<TMVFHIRObject> AValue) {
    // Only a negative index is refused here; the upper bound is left to the owner, and an index
    // equal to the count is how the Add methods append.
    if (AIndex < 0)
        throw EArgumentOutOfRangeException("index " + std::to_string(AIndex) + " of the array \"" + FName +
                                           "\" is out of range");
    // The element takes the item definition before it is handed on.
    if (TMVArray* array = GetArrayValue()) AValue->set_ItemDefinition(array->ItemDefinition());
    FOwner->SetArrayObject(FName, AIndex, std::move(AValue));
}

void TMVFHIRPrimitiveStringArray::Add(const std::string& AValue) {
    AddElement(std::make_unique<TMVFHIRString>(AValue));
}

void TMVFHIRPrimitiveStringArray::AddElement(std::unique_ptr<TMVFHIRString> AValue) {
    SetElement(Count(), std::move(AValue));
}

TMVFHIRString* TMVFHIRPrimitiveStringArray::GetElement(int AIndex) const {
    return dynamic_cast<TMVFHIRString*>(GetObjectAt(AIndex));
}

void TMVFHIRPrimitiveStringArray::SetElement(int AIndex, std::unique_ptr<TMVFHIRString> AValue) {
    SetObjectAt(AIndex, std::move(AValue));
}

// An element that is missing or not a string object reads as an empty text.
std::string TMVFHIRPrimitiveStringArray::GetItem(int AIndex) const {
    TMVFHIRString* element = GetElement(AIndex);
    return element ? element->value() : std::string();
}

void TMVFHIRPrimitiveStringArray::SetItem(int AIndex, const std::string& AValue) {
    SetElement(AIndex, std::make_unique<TMVFHIRString>(AValue));
}

TExtension* TExtensionArray::Add() {
    // Used when there is no typed array to take the release and vendor from.
    TMVFHIRVersion version = fverSTU3;
    std::string vendor;
    if (auto* array = dynamic_cast<TMVFHIRArray*>(GetArrayValue())) {
        version = array->FHIRVersion();
        vendor = array->FHIRTypeVendor();
    }
    auto extension = std::make_unique<TExtension>("Extension", version, vendor);
    TExtension* added = extension.get();
    SetItem(Count(), std::move(extension));
    return added;
}

TExtension* TExtensionArray::Last() const { return dynamic_cast<TExtension*>(LastObject()); }

TExtension* TExtensionArray::GetItem(int AIndex) const { return dynamic_cast<TExtension*>(GetObjectAt(AIndex)); }

void TExtensionArray::SetItem(int AIndex, std::unique_ptr<TExtension> AValue) { SetObjectAt(AIndex, std::move(AValue)); }

// ---- unit functions ----

void SetPathValue(TMVObject* AObject, const std::string& APath, std::unique_ptr<TMVValue> AValue) {
    // A member object the factory made has its members made on first write,
    // so the path runs through them rather than through invented objects.
    detail::ImplementPending(AObject);
    // A primitive may hold its value inline, where the path search below would not find it.
    AObject->SettleMembers();
    TMVPathInfo step = ParsePathStep(*AObject, APath);
    if (step.Len == 0) return;
    // The one character after the step is the separator and is skipped: in "name.family" a step of
    // length 4 leaves "family".
    const std::string rest =
        static_cast<std::size_t>(step.Len) < APath.size() ? APath.substr(static_cast<std::size_t>(step.Len) + 1) : "";
    TMVPair* pair = step.NameIsIndex ? AObject->GetPair(step.NameIndex) : AObject->GetPair(step.Name);
    if (!pair) {
        if (rest.empty()) {
            AObject->SetObject(step.Name, std::move(AValue));
            return;
        }
        // A missing object on the way is created under the step's name, in the release and vendor
        // of the object that will hold it, or as STU3 when that is not a FHIR object.
        auto* owner = dynamic_cast<TMVFHIRObject*>(AObject);
        std::unique_ptr<TMVFHIRObject> created = GlobalFHIRLibrary()->CreateResource(
            step.Name, owner ? owner->FHIRVersion() : fverSTU3, owner ? owner->FHIRTypeVendor() : "");
        // The plain pointer stays valid after the object moves into the pair, because only its
        // ownership changes.
        TMVFHIRObject* next = created.get();
        AObject->AddPair(std::make_unique<TMVPair>(step.Name, std::move(created)));
        SetPathValue(next, rest, std::move(AValue));
        return;
    }
    TMVValue* value = pair->Value();
    if (auto* object = dynamic_cast<TMVFHIRObject*>(value)) {
        detail::ImplementPending(object);
        if (!rest.empty()) SetPathValue(object, rest, std::move(AValue));
        return;
    }
    if (auto* array = dynamic_cast<TMVArray*>(value)) {
        // Without an index, or with one that has no element, a new element is appended at the end.
        // The list is not padded: index 5 on an array of two gives a third element.
        TMVValue* element = step.ArrayIndex >= 0 ? array->GetItem(step.ArrayIndex) : nullptr;
        if (!element) {
            auto* typed = dynamic_cast<TMVTypedArray*>(array);
            std::unique_ptr<TMVValue> created = typed ? typed->NewItem() : nullptr;
            // A plain array cannot make elements: the value is discarded.
            if (!created) return;
            detail::ImplementPending(created.get());
            element = created.get();
            array->AddItem(std::move(created));
        }
        if (rest.empty()) return;
        if (auto* elementObject = dynamic_cast<TMVObject*>(element)) SetPathValue(elementObject, rest, std::move(AValue));
        return;
    }
    // A plain value is replaced. The pair's own name is used because the step may have named the
    // member by its index.
    AObject->SetObject(pair->Name(), std::move(AValue));
}

namespace {

// The member found by a scan of the members held (objects without a layout,
// and members a layout does not name).
TMVPair* FindMemberByScan(const TMVFHIRObject& AObject, std::string_view AName, TMVFHIRDefinition*& ADefinition) {
    // An exact name ends the search at once. Otherwise a member whose name begins AName may be a
    // choice: "valueString" matches a member "value" if the type of its placeholder lists that
    // alternative. ADefinition is set only in that second case.
    for (TMVPair* pair : AObject.StoredPairs()) {
        const std::string& memberName = pair->Name();
        if (memberName == AName) return pair;
        if (memberName.empty() || !AName.starts_with(memberName)) continue;
        auto* typed = dynamic_cast<TMVTypedObject*>(pair->Value());
        auto* choice = typed ? dynamic_cast<TMVFHIRDefinition*>(typed->TypeObject()) : nullptr;
        if (!choice || choice->DefType() != 'L') continue;
        for (const TMVFHIRMemberInfo& alternative : choice->Members()) {
            if (alternative.Name == AName) {
                ADefinition = GlobalFHIRLibrary()->GetType(alternative.TypeName, choice->Version(), choice->Vendor());
                return pair;
            }
        }
    }
    return nullptr;
}

// Whether a choice member still holds its placeholder, so that an alternative
// can be stored in it.
bool HoldsChoicePlaceholder(const TMVPair& APair) {
    // Once an alternative is stored, the member's type is that alternative's own and no longer of
    // kind 'L'. FindMember then finds no place for a second one, such as "valueInteger" after
    // "valueString".
    const TMVFHIRObject* object = FHIRObjectOf(APair.Value());
    TMVFHIRDefinition* choice = object ? FHIRDefinitionOf(object->TypeObject()) : nullptr;
    return choice && choice->Info().DefType == 'L';
}

}  // namespace

// Finds the pair that a name read from text belongs to, and may create it, as ReachMember makes a
// member that is still owed. ADefinition is set for a choice alternative and names the type of
// value to store; it stays null for an ordinary member. Null is returned when the name fits
// nothing or the choice is already taken.
TMVPair* FindMember(TMVFHIRObject* AObject, std::string_view AName, TMVFHIRDefinition*& ADefinition) {
    ADefinition = nullptr;
    const TMVFHIRLayout* layout = AObject->MemberLayout();
    const TMVFHIRLayoutEntry* entry = layout ? layout->Find(AName) : nullptr;
    if (!entry) return FindMemberByScan(*AObject, AName, ADefinition);
    TMVPair* pair = AObject->ReachMember(entry->Index);
    if (!pair || !entry->IsAlternative) return pair;
    if (!HoldsChoicePlaceholder(*pair)) return nullptr;
    ADefinition = entry->Alternative;
    return pair;
}

}  // namespace mv
