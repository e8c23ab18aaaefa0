// Named types, typed objects and arrays, and the type registry.
#include <fstream>
#include <sstream>

#include "mvfhir/mvObject.h"

namespace mv {

// ---- TMVTypeItem ----

TMVTypeItem::TMVTypeItem(std::string_view AJson) {
    std::size_t position = 0;
    ParseJSON(AJson, position, *this);
}

std::unique_ptr<TMVValue> TMVTypeItem::Create() const { return std::make_unique<TMVTypeItem>(); }

void TMVTypeItem::Update(std::string_view) {}

// Finds the position by comparing addresses, so items with equal content are told apart. The
// result is -1 when the parent is not an array, and it goes stale once the array is reordered.
int TMVTypeItem::ItemIndex() const {
    auto* parent = dynamic_cast<TMVArray*>(ParentNode());
    if (!parent) return -1;
    for (int i = 0; i < parent->Count(); ++i)
        if (parent->GetItem(i) == this) return i;
    return -1;
}

// ---- TMVTypeItems ----

TMVTypeItem* TMVTypeItems::Add() {
    auto item = std::make_unique<TMVTypeItem>();
    // The pointer is taken before the move empties the unique_ptr; the array owns the item and the
    // caller only borrows it.
    TMVTypeItem* added = item.get();
    AddItem(std::move(item));
    return added;
}

TMVTypeItem* TMVTypeItems::Add(std::string_view AJson) {
    auto item = std::make_unique<TMVTypeItem>(AJson);
    TMVTypeItem* added = item.get();
    AddItem(std::move(item));
    return added;
}

std::unique_ptr<TMVValue> TMVTypeItems::Create() const { return std::make_unique<TMVTypeItems>(); }

// ---- TMVType ----

TMVType::TMVType() : FItems(std::make_unique<TMVTypeItems>()) { FItems->set_ParentNode(this); }

TMVType::TMVType(const std::string& ASchema, const std::string& AName) : TMVType() {
    set_Schema(ASchema);
    set_Name(AName);
}

TMVType::~TMVType() = default;

std::unique_ptr<TMVValue> TMVType::Create() const { return std::make_unique<TMVType>(); }

// Compares the "name" member of each item in list order, so the first of several items with the
// same name wins. Elements that are not objects are skipped.
TMVObject* TMVType::GetItem(const std::string& AName) const {
    for (const auto& item : Items().List()) {
        auto* object = dynamic_cast<TMVObject*>(item.get());
        if (object && object->GetString("name") == AName) return object;
    }
    return nullptr;
}

TMVObject* TMVType::GetItem(int AIndex) const { return Items().GetTypeItem(AIndex); }

// Returns this type, not the new item, so that calls can be chained.
TMVType* TMVType::AddItem(std::unique_ptr<TMVObject> AValue) {
    Items().AddItem(std::move(AValue));
    return this;
}

TMVType* TMVType::AddItem(std::string_view AJson) { return AddItem(std::make_unique<TMVTypeItem>(AJson)); }

std::unique_ptr<TMVObject> TMVType::InsertItem(std::unique_ptr<TMVObject> AValue, int AIndex) {
    std::unique_ptr<TMVValue> refused = Items().InsertItem(AIndex, std::move(AValue));
    // The downcast relies on InsertItem handing back the very value it was given, which came in as
    // a TMVObject. Releasing the pointer first leaves a single owner.
    return std::unique_ptr<TMVObject>(static_cast<TMVObject*>(refused.release()));
}

TMVType* TMVType::InsertItem(std::string_view AJson, int AIndex) {
    // The returned pointer is dropped here, so an item that the list refuses is destroyed and the
    // caller gets no sign of it.
    InsertItem(std::make_unique<TMVTypeItem>(AJson), AIndex);
    return this;
}

TMVType* TMVType::UpdateItem(const std::string& AName, std::string_view AJson) {
    // An unknown name, or an item that is not a TMVTypeItem, changes nothing.
    if (auto* item = dynamic_cast<TMVTypeItem*>(GetItem(AName))) item->Update(AJson);
    return this;
}

int TMVType::DeleteItem(int AIndex) { return Items().Delete(AIndex); }

// Deletes the first item with this name. Delete needs an index, so the item found is located again
// by address; -1 means there was no such name.
int TMVType::DeleteItem(const std::string& AName) {
    TMVObject* item = GetItem(AName);
    if (!item) return -1;
    for (int i = 0; i < Items().Count(); ++i)
        if (Items().GetItem(i) == item) return Items().Delete(i);
    return -1;
}

void TMVType::MoveItem(int CurIndex, int NewIndex) { Items().Move(CurIndex, NewIndex); }

std::unique_ptr<TMVType> TMVType::Clone() const {
    auto copy = std::make_unique<TMVType>();
    copy->set_AsJSON(AsJSON());
    // Items are rebuilt from their JSON text, so the copy shares none with the original, and each
    // copied item is a TMVTypeItem whatever class it was before.
    for (const auto& item : Items().List()) copy->AddItem(item->AsJSON());
    return copy;
}

// ---- TMVTypedObject ----

TMVTypedObject::~TMVTypedObject() {
    FType = nullptr;
    FItemDefinition = nullptr;
}

std::unique_ptr<TMVValue> TMVTypedObject::Create() const { return std::make_unique<TMVTypedObject>(); }

void TMVTypedObject::DoImplementType(TMVType*) {}
void TMVTypedObject::Init() {}
bool TMVTypedObject::IsValid() const { return true; }

void TMVTypedObject::ImplementIfEmpty(TMVValue* AValue) {
    auto* typed = dynamic_cast<TMVTypedObject*>(AValue);
    // Only an object without members is filled, so values already set are kept and a second visit
    // adds nothing. A null or untyped value passes through untouched.
    if (typed && typed->Count() == 0) typed->DoImplementType(typed->TypeObject());
}

TMVPair* TMVTypedObject::GetPair(const std::string& AName, bool AForce) {
    if (!AForce) return GetPair(AName);
    TMVPathInfo step = ParsePathStep(*this, AName);
    if (step.Len == 0) return nullptr;
    TMVPair* pair = FindStepPair(step);
    if (!pair) return nullptr;
    // On the last step the pair is returned as it is, without filling its value.
    if (static_cast<std::size_t>(step.Len) >= AName.size()) return pair;
    auto* typed = dynamic_cast<TMVTypedObject*>(pair->Value());
    if (!typed) return pair;
    ImplementIfEmpty(typed);
    // Only the first step is forced; the remaining text is looked up in the ordinary way, so
    // deeper empty objects stay empty.
    return typed->GetPair(AName.substr(static_cast<std::size_t>(step.Len) + 1));
}

// With AForce, the walk fills empty typed objects and adds missing array elements as it goes, so a
// read can change the tree.
TMVValue* TMVTypedObject::GetValue(const std::string& APath, bool AForce) {
    if (!AForce) return GetValue(APath);
    TMVPathInfo step = ParsePathStep(*this, APath);
    if (step.Len == 0) return nullptr;
    TMVPair* pair = FindStepPair(step);
    if (!pair) return nullptr;
    TMVValue* value = pair->Value();
    if (auto* array = dynamic_cast<TMVTypedArray*>(value)) {
        // A step without an index has ArrayIndex 0 and so uses or creates the first element.
        if (step.ArrayIndex >= 0 && step.ArrayIndex < array->Count()) {
            value = array->GetItem(step.ArrayIndex);
        } else {
            std::unique_ptr<TMVValue> created = array->NewItem();
            if (!created) return nullptr;
            value = created.get();
            // The new item goes to the end whatever index was asked for: with one element,
            // "name(5)" creates the second and continues with it.
            array->AddItem(std::move(created));
        }
    }
    auto* typed = dynamic_cast<TMVTypedObject*>(value);
    if (!typed) return value;
    // Filling comes before the next step, which could not find its member in an empty object. A
    // typed object at the end of the path is filled too.
    ImplementIfEmpty(typed);
    if (static_cast<std::size_t>(step.Len) >= APath.size()) return typed;
    return typed->GetValue(APath.substr(static_cast<std::size_t>(step.Len) + 1), true);
}

TMVValue* TMVTypedObject::GetOrCreateArrayObject(const std::string& AName, int AIndex) {
    // Paths count from 1 and AIndex from 0, so "name" with index 0 becomes "name(1)".
    return GetValue(AName + "(" + std::to_string(AIndex + 1) + ")", true);
}

TMVValue* TMVTypedObject::GetOrCreateArrayObject(int AOrder, int AIndex) {
    // Both numbers shift by one: order 2 and index 0 give "3(1)", which ParsePathStep reads back
    // as NameIndex 2 and ArrayIndex 0.
    return GetValue(std::to_string(AOrder + 1) + "(" + std::to_string(AIndex + 1) + ")", true);
}

void TMVTypedObject::SetObject(const std::string& AName, std::unique_ptr<TMVValue> AObject) {
    if (dynamic_cast<TMVTypedObject*>(AObject.get())) {
        const TMVPair* pair = FindPairByName(AName);
        // The incoming object takes over the item definition of the value it replaces, which has
        // to be read before the base call stores the new one. This happens only when both are
        // typed objects.
        if (pair && dynamic_cast<TMVTypedObject*>(pair->Value()))
            AObject->set_ItemDefinition(pair->Value()->ItemDefinition());
    }
    TMVObject::SetObject(AName, std::move(AObject));
}

// ---- TMVTypedArray ----

std::unique_ptr<TMVValue> TMVTypedArray::Create() const { return std::make_unique<TMVTypedArray>(); }
// Returning nullptr makes a forced GetValue give up on a missing element instead of adding one.
std::unique_ptr<TMVValue> TMVTypedArray::NewItem() { return nullptr; }
bool TMVTypedArray::IsValid() const { return true; }

// ---- TMVLibraryHelper ----

TMVLibraryHelper::TMVLibraryHelper() : FDefinitionList(true, dupIgnore, soAscending) {}

TMVLibraryHelper::~TMVLibraryHelper() = default;

bool TMVLibraryHelper::LoadFromStream(std::istream&) { return false; }

bool TMVLibraryHelper::LoadFromFile(const std::string& AFileName) {
    // Binary mode keeps line endings from being translated on platforms that do so.
    std::ifstream file(AFileName, std::ios::binary);
    if (!file) throw EMVError("Cannot open file \"" + AFileName + "\"");
    std::stringstream contents;
    contents << file.rdbuf();
    if (file.bad()) throw EMVError("Cannot read file \"" + AFileName + "\"");
    LoadFromStream(contents);
    return true;
}

void TMVLibraryHelper::AddDefinition(std::unique_ptr<TMVType> ADefinition) {
    // The id is copied because ADefinition is moved away below while the id is still needed for
    // the key and the message.
    const std::string id = ADefinition->Id();
    // Registering the same id again is allowed and replaces the definition; only a different id
    // with the same key is rejected, since the list has one slot per key.
    if (const std::string holder = KeyHolder(id); !holder.empty())
        throw EMVError("the type \"" + id + "\" cannot be registered: its checksum (CRC-32C) is that of " +
                       "the registered \"" + holder + "\"");
    AddDefinitionAt(std::move(ADefinition), DefinitionKey(id));
}

void TMVLibraryHelper::AddDefinitionAt(std::unique_ptr<TMVType> ADefinition, TMVListKey AKey) {
    if (TMVType* earlier = DefinitionAtKey(AKey)) {
        // Objects made from the earlier definition keep pointers into it.
        FReplaced.emplace_back(earlier);
        // The key keeps its slot and only the object behind it changes, so later lookups get the
        // new definition.
        FDefinitionList.SetObjectOfKey(AKey, ADefinition.release());
        return;
    }
    FDefinitionList.Add(AKey, ADefinition.release());
}

// Looks up by key alone, so the result may have another id with the same checksum; FindDefinition
// adds the comparison.
TMVType* TMVLibraryHelper::DefinitionAtKey(std::string_view AId) const { return DefinitionAtKey(DefinitionKey(AId)); }

TMVType* TMVLibraryHelper::DefinitionAtKey(TMVListKey AKey) const {
    TObject* found = nullptr;
    FDefinitionList.TryGetValue(AKey, found);
    // The cast relies on the list holding TMVType objects, which is what AddDefinitionAt puts
    // there.
    return static_cast<TMVType*>(found);
}

TMVType* TMVLibraryHelper::FindDefinition(std::string_view AText) const {
    TMVType* found = DefinitionAtKey(AText);
    // A matching key is not proof, as two ids can share a checksum, so the full id decides.
    return found && found->Id() == AText ? found : nullptr;
}

// Returns the id of a different type that occupies the key of AId. Empty means the key is free or
// already belongs to AId itself.
std::string TMVLibraryHelper::KeyHolder(std::string_view AId) const {
    const TMVType* found = DefinitionAtKey(AId);
    if (!found) return {};
    std::string holder = found->Id();
    return holder == AId ? std::string() : holder;
}

}  // namespace mv
