/*
 * Implements a tree of values: an empty base value, scalars, arrays, and objects made of named
 * pairs. Containers own their children through unique_ptr and set themselves as parent when they
 * take one. Text enters through set_AsJSON, where ParseJSON fills the container, and leaves
 * through AppendJSON. An object may also hold a completed member list, which const code publishes
 * atomically and FoldMadeCompletion later turns into the object's own list; methods that change
 * the member list settle it first.
 */
#include "mvfhir/mvObject.h"

#include "mvReadArena.h"

#include <algorithm>

namespace mv {

// FindPairByName compares names this way for objects without cfFHIRObject; the others need an
// exact match.
bool SameMemberName(std::string_view A, std::string_view B) { return SameText(A, B); }

// ---- TMVValue ----

std::string TMVValue::AsString() const { return {}; }
// The base has no content, so its setters drop what they get and its getters give neutral results.
// A subclass that leaves one of them alone inherits that: a mismatched read gives 0, false or
// empty text, not an error.
void TMVValue::set_AsString(const std::string&) {}
TMVValueType TMVValue::ValueType() const { return FValueType; }
void TMVValue::set_ValueType(TMVValueType Value) { FValueType = Value; }

// Integers and floats share 1, so code that must tell them apart needs ValueType. Strings, and
// kinds not listed, give 0.
int TMVValue::JSONKind() const {
    switch (ValueType()) {
        case vtInteger:
        case vtFloat:
            return 1;
        case vtObject:
            return 2;
        case vtArray:
            return 3;
        case vtBoolean:
            return 4;
        case vtNull:
            return 5;
        default:
            return 0;
    }
}

std::int64_t TMVValue::AsInteger() const { return 0; }
void TMVValue::set_AsInteger(std::int64_t) {}
bool TMVValue::AsBoolean() const { return false; }
void TMVValue::set_AsBoolean(bool) {}
double TMVValue::AsFloat() const { return 0.0; }
void TMVValue::set_AsFloat(double) {}
std::string TMVValue::AsJSON() const { return "{}"; }
void TMVValue::set_AsJSON(std::string_view) {}
std::string TMVValue::AsXML() const { return {}; }
void TMVValue::set_AsXML(std::string_view) {}
std::unique_ptr<TMVValue> TMVValue::Create() const { return std::make_unique<TMVValue>(); }
// Only raises the flag: the value type and a scalar's stored value stay, and the scalar setters
// lower it again. JSON output goes by ValueType, so a value meant to be written as null needs
// vtNull.
void TMVValue::SetNull() { FIsNull = true; }
bool TMVValue::IsNull() const { return FIsNull; }
// The base appends what AsJSON returns, while arrays and objects build AsJSON from AppendJSON. A
// class doing the latter must override AppendJSON too, or the two would call each other without
// end.
void TMVValue::AppendJSON(std::string& AOut) const { AOut += AsJSON(); }
void TMVValue::AppendXML(std::string& AOut) const { AOut += AsXML(); }

// ---- scalars ----

TMVValueString::TMVValueString(std::string AValue) : FValue(std::move(AValue)) {
    FClassFlags |= cfValueString;
    // A constructed string is a value even when it is empty, so it does not count as null.
    FIsNull = false;
    FValueType = vtString;
}
std::string TMVValueString::AsString() const { return FValue; }
void TMVValueString::set_AsString(const std::string& Value) {
    FValue = Value;
    FIsNull = false;
}
std::unique_ptr<TMVValue> TMVValueString::Create() const { return std::make_unique<TMVValueString>(); }

TMVValueInteger::TMVValueInteger(std::int64_t AValue) : FValue(AValue) {
    FIsNull = false;
    FValueType = vtInteger;
}
std::string TMVValueInteger::AsString() const { return FormatInteger(FValue); }
void TMVValueInteger::set_AsString(const std::string& Value) {
    // Converted before the flag changes: if the conversion throws, both the old value and the null
    // state are kept.
    FValue = ParseInt64(Value);
    FIsNull = false;
}
std::int64_t TMVValueInteger::AsInteger() const { return FValue; }
void TMVValueInteger::set_AsInteger(std::int64_t Value) {
    FValue = Value;
    FIsNull = false;
}
std::unique_ptr<TMVValue> TMVValueInteger::Create() const { return std::make_unique<TMVValueInteger>(); }

TMVValueBoolean::TMVValueBoolean(bool AValue) : FValue(AValue) {
    FIsNull = false;
    FValueType = vtBoolean;
}
std::string TMVValueBoolean::AsString() const { return FValue ? "true" : "false"; }
void TMVValueBoolean::set_AsString(const std::string& Value) {
    // Only the exact text "true" gives true; "True", "1" and an empty text all give false without
    // an error.
    FValue = Value == "true";
    FIsNull = false;
}
bool TMVValueBoolean::AsBoolean() const { return FValue; }
void TMVValueBoolean::set_AsBoolean(bool Value) {
    FValue = Value;
    FIsNull = false;
}
std::unique_ptr<TMVValue> TMVValueBoolean::Create() const { return std::make_unique<TMVValueBoolean>(); }

TMVValueFloat::TMVValueFloat(double AValue) : FValue(AValue) {
    FIsNull = false;
    FValueType = vtFloat;
}
// Keeps the number as it was written: read from "1.50", AsString gives "1.50" again, where
// formatting the double could lose the last zero.
TMVValueFloat::TMVValueFloat(double AValue, std::string AText) : TMVValueFloat(AValue) { FText = std::move(AText); }
std::string TMVValueFloat::AsString() const { return FText.empty() ? FormatGeneralFloat(FValue, 0) : FText; }
void TMVValueFloat::set_AsString(const std::string& Value) {
    FValue = ParseInvariantFloat(Value);
    // The source text wins over FValue in AsString, so it must go whenever the value changes, or
    // the old number would still be shown.
    FText.clear();
    FIsNull = false;
}
double TMVValueFloat::AsFloat() const { return FValue; }
void TMVValueFloat::set_AsFloat(double Value) {
    FValue = Value;
    FText.clear();
    FIsNull = false;
}
std::unique_ptr<TMVValue> TMVValueFloat::Create() const { return std::make_unique<TMVValueFloat>(); }

// ---- TMVArray ----

TMVArray::TMVArray() { FValueType = vtArray; }

TMVArray::~TMVArray() = default;

std::string TMVArray::AsString() const { return AsJSON(); }
void TMVArray::set_AsString(const std::string& Value) { set_AsJSON(Value); }

std::string TMVArray::AsJSON() const {
    std::string text;
    AppendJSON(text);
    return text;
}

// Items read are added after those already there; call Clear first to replace the content.
void TMVArray::set_AsJSON(std::string_view Value) {
    std::size_t position = 0;
    // ParseJSON gives nullptr for a text without a container, and the check is skipped. Otherwise
    // position is on the closing bracket: for "[1] x" it is 2, the check starts at 3, skips the
    // space and raises at 4. The items are stored by then and stay.
    if (ParseJSON(Value, position, *this)) CheckNothingAfterJSON(Value, position);
}

std::unique_ptr<TMVValue> TMVArray::Create() const { return std::make_unique<TMVArray>(); }

// An empty array is null, as all_of holds for no items; so is one whose items are all null,
// however many there are.
bool TMVArray::IsNull() const {
    return std::all_of(FArray.begin(), FArray.end(), [](const auto& item) { return item->IsNull(); });
}

// Takes ownership and returns the new item's index. AItem must not be nullptr: it is used here and
// by the loops over the items.
int TMVArray::AddItem(std::unique_ptr<TMVValue> AItem) {
    AItem->set_ParentNode(this);
    FArray.push_back(std::move(AItem));
    return Count() - 1;
}

TMVValue* TMVArray::GetItem(int AIndex) const {
    if (AIndex < 0 || AIndex >= Count()) return nullptr;
    return FArray[static_cast<std::size_t>(AIndex)].get();
}

// Returns nullptr when the value was taken, or the value itself when the index is refused. The
// index must name an existing item: with 2 items, 0 and 1 work, and 2 is refused rather than
// appended.
std::unique_ptr<TMVValue> TMVArray::InsertItem(int AIndex, std::unique_ptr<TMVValue> AValue) {
    if (AIndex < 0 || AIndex >= Count()) return AValue;
    AValue->set_ParentNode(this);
    FArray.insert(FArray.begin() + AIndex, std::move(AValue));
    return nullptr;
}

std::unique_ptr<TMVValue> TMVArray::SetItem(int AIndex, std::unique_ptr<TMVValue> AValue) {
    if (AIndex < 0 || AIndex >= Count()) return AValue;
    auto& slot = FArray[static_cast<std::size_t>(AIndex)];
    // Both pointers own the same item here. Releasing AValue leaves the slot as the one owner;
    // otherwise the item would be deleted while still in the array.
    if (slot.get() == AValue.get()) {
        // The caller passed the item the array already owns.
        [[maybe_unused]] TMVValue* same = AValue.release();
        return nullptr;
    }
    AValue->set_ParentNode(this);
    // Destroys the item that was in the slot, so pointers to it from GetItem are no longer valid.
    slot = std::move(AValue);
    return nullptr;
}

// Returns the index, or -1 when out of range. The item is destroyed and those after it move down
// by one.
int TMVArray::Delete(int AIndex) {
    if (AIndex < 0 || AIndex >= Count()) return -1;
    FArray[static_cast<std::size_t>(AIndex)]->set_ParentNode(nullptr);
    FArray.erase(FArray.begin() + AIndex);
    return AIndex;
}

void TMVArray::Clear() { FArray.clear(); }

// Compares texts, not types: "1" matches the integer 1 as well as the string "1", and a nested
// container matches by its JSON text. The second argument has no effect.
bool TMVArray::Contains(const std::string& AValue, bool) const {
    return std::any_of(FArray.begin(), FArray.end(), [&](const auto& item) { return item->AsString() == AValue; });
}

void TMVArray::Move(int CurIndex, int NewIndex) {
    if (CurIndex < 0 || CurIndex >= Count() || NewIndex < 0 || NewIndex >= Count())
        throw EArgumentOutOfRangeException();
    auto first = FArray.begin();
    // Rotating shifts the items between the two places by one and keeps their order. With a, b, c,
    // d, moving 0 to 2 gives b, c, a, d, and moving 3 to 1 gives a, d, b, c. Equal indexes change
    // nothing.
    if (CurIndex < NewIndex)
        std::rotate(first + CurIndex, first + CurIndex + 1, first + NewIndex + 1);
    else
        std::rotate(first + NewIndex, first + CurIndex, first + CurIndex + 1);
}

TArrayOfString TMVArray::AsStringArray() const {
    TArrayOfString texts;
    texts.reserve(FArray.size());
    for (const auto& item : FArray) texts.push_back(item->AsString());
    return texts;
}

// ---- TMVPair ----

void* TMVValue::operator new(std::size_t ASize) { return detail::AllocateValue(ASize); }
// Memory from AllocateValue has to go back through DeallocateValue, so the two operators must be
// changed together.
void TMVValue::operator delete(void* APointer) noexcept { detail::DeallocateValue(APointer); }
void* TMVPair::operator new(std::size_t ASize) { return detail::AllocateValue(ASize); }
void TMVPair::operator delete(void* APointer) noexcept { detail::DeallocateValue(APointer); }

void TMVPair::set_Name(std::string Value) {
    if (FOwnsName) {
        FOwnedName = std::move(Value);
        return;
    }
    // Until FOwnsName is set, FOwnedName holds no constructed string and must not be assigned to;
    // it is constructed in place, and the flag follows once it exists.
    new (&FOwnedName) std::string(std::move(Value));
    FOwnsName = true;
}

void TMVPair::set_Value(std::unique_ptr<TMVValue> Value) {
    // The pair already owns this value, so the second owner lets go without deleting it.
    if (Value.get() == FValue.get()) {
        [[maybe_unused]] TMVValue* same = Value.release();
        return;
    }
    // The new value takes over the old one's parent, which must be read before the assignment
    // below destroys the old value. With no old value the parent becomes nullptr, so the caller
    // has to set it.
    if (Value) Value->set_ParentNode(FValue ? FValue->ParentNode() : nullptr);
    FValue = std::move(Value);
}

// ---- TMVObject ----

TMVObject::~TMVObject() { delete FCompletion.load(std::memory_order_acquire); }

// Lists the stored pairs in their order and makes none. Order only points to pairs; FList still
// owns them.
std::unique_ptr<TMVCompletedMembers> TMVObject::MakeCompletion() const {
    auto completed = std::make_unique<TMVCompletedMembers>();
    completed->Order.reserve(FList.size());
    for (const auto& pair : FList) completed->Order.push_back(pair.get());
    return completed;
}

// Several threads may each build a list, but the exchange succeeds only for the one that still
// finds nullptr. Its release order makes the finished list visible to a thread that loads the
// pointer with acquire.
void TMVObject::PublishCompletion() const {
    std::unique_ptr<TMVCompletedMembers> made = MakeCompletion();
    TMVCompletedMembers* none = nullptr;
    // A thread that lost the race drops its list: nobody has seen it.
    if (FCompletion.compare_exchange_strong(none, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
        made.release();
}

// Makes the completed list the object's own. FCompletion must not be nullptr, and the relaxed
// accesses need a caller that has the object to itself.
void TMVObject::FoldMadeCompletion() {
    TMVCompletedMembers* completed = FCompletion.load(std::memory_order_relaxed);
    TMVPairList list;
    list.reserve(completed->Order.size());  // what may throw, before anything changes hands
    FCompletion.store(nullptr, std::memory_order_relaxed);
    const std::unique_ptr<TMVCompletedMembers> owned(completed);
    // Every pair of the completed list changes owner; the stored pairs it
    // replaced go with the old list.
    const auto& replaced = completed->Replaced;
    // With a and b stored, b replaced and c made, Order is a, c. Here a is released and b stays in
    // FList; c is released next, and the new list then owns a and c. Assigning it to FList
    // destroys b. A released pair that Order lacked would have no owner.
    for (auto& pair : FList)
        if (std::find(replaced.begin(), replaced.end(), pair.get()) == replaced.end()) static_cast<void>(pair.release());
    for (auto& pair : completed->Made) static_cast<void>(pair.release());
    // The space reserved above means this cannot allocate, and so cannot throw while the pairs
    // have no owner.
    for (TMVPair* pair : completed->Order) list.emplace_back(pair);
    FList = std::move(list);
    FPartialMembers = false;
    CompletionFolded();
}

std::string TMVObject::AsString() const { return AsJSON(); }
void TMVObject::set_AsString(const std::string& Value) { set_AsJSON(Value); }

std::string TMVObject::AsJSON() const {
    std::string text;
    AppendJSON(text);
    return text;
}

// Reads on top of the present members: none are removed first, and those read before an error
// stay.
void TMVObject::set_AsJSON(std::string_view Value) {
    std::size_t position = 0;
    if (ParseJSON(Value, position, *this)) CheckNothingAfterJSON(Value, position);
}

std::unique_ptr<TMVValue> TMVObject::Create() const { return std::make_unique<TMVObject>(); }

// An object without pairs is null, and a pair without a value counts as null.
bool TMVObject::IsNull() const {
    const TMVPairView pairs = StoredPairs();
    return std::all_of(pairs.begin(), pairs.end(),
                       [](const TMVPair* pair) { return pair->Value() == nullptr || pair->Value()->IsNull(); });
}

std::string TMVObject::GetNames(int AIndex) const {
    TMVPair* pair = GetPair(AIndex);
    return pair ? pair->Name() : std::string();
}

void TMVObject::SetNames(int AIndex, const std::string& Value) {
    // Comes before the lookup, so the pair is taken from the list as SettleMembers leaves it.
    SettleMembers();
    TMVPair* pair = GetPair(AIndex);
    // The comparison is exact: a change of case alone is a new name and loses the order, while the
    // same name keeps it.
    if (!pair || pair->Name() == Value) return;
    pair->set_Name(Value);
    pair->set_Order(-1);  // no longer the member its type laid out there
}

TMVPair* TMVObject::FindPairByName(std::string_view AName) const {
    EnsureComplete();
    // FHIR names are case-sensitive: "Gender" is not the member "gender".
    const bool exact = HasClassFlag(cfFHIRObject);
    // The first match wins; AddPair does not check for duplicates, so a later pair of the same
    // name is not reached.
    for (TMVPair* pair : StoredPairs())
        if (exact ? pair->Name() == AName : SameMemberName(pair->Name(), AName)) return pair;
    return nullptr;
}

void TMVObject::SetObject(const std::string& AName, std::unique_ptr<TMVValue> AObject) {
    SettleMembers();
    if (TMVPair* pair = FindPairByName(AName)) {
        TMVValue* stored = AObject.get();
        pair->set_Value(std::move(AObject));
        // set_Value copies the replaced value's parent, which is nullptr when the pair had no
        // value, so the parent is set here in any case.
        if (stored) stored->set_ParentNode(this);
        return;
    }
    AddPair(std::make_unique<TMVPair>(AName, std::move(AObject)));
}

TMVValue* TMVObject::GetObject(const std::string& AName) const {
    TMVPair* pair = GetPair(AName);
    return pair ? pair->Value() : nullptr;
}

void TMVObject::SetArray(const std::string& AName, std::unique_ptr<TMVArray> AnArray) {
    SetObject(AName, std::move(AnArray));
}

// Gives nullptr both for a missing member and for one that is not an array.
TMVArray* TMVObject::GetArray(const std::string& AName) const { return dynamic_cast<TMVArray*>(GetObject(AName)); }

void TMVObject::SetString(const std::string& AName, const std::string& AValue) {
    SettleMembers();
    TMVPair* pair = GetPair(AName);
    if (pair) {
        // An existing string is changed in place, so pointers to it stay valid. SetInteger,
        // SetBoolean and SetFloat put in a new value object instead, as happens here for a member
        // of another type.
        if (auto* text = dynamic_cast<TMVValueString*>(pair->Value())) {
            text->set_AsString(AValue);
            return;
        }
    }
    SetObject(AName, std::make_unique<TMVValueString>(AValue));
}

std::string TMVObject::GetString(const std::string& AName) const {
    TMVValue* value = GetObject(AName);
    return value ? value->AsString() : std::string();
}

void TMVObject::SetInteger(const std::string& AName, std::int64_t AValue) {
    SetObject(AName, std::make_unique<TMVValueInteger>(AValue));
}

// A missing member also gives 0; Contains tells the two apart.
std::int64_t TMVObject::GetInteger(const std::string& AName) const {
    TMVValue* value = GetObject(AName);
    return value ? value->AsInteger() : 0;
}

void TMVObject::SetBoolean(const std::string& AName, bool AValue) {
    SetObject(AName, std::make_unique<TMVValueBoolean>(AValue));
}

bool TMVObject::GetBoolean(const std::string& AName) const {
    TMVValue* value = GetObject(AName);
    return value ? value->AsBoolean() : false;
}

double TMVObject::GetFloat(const std::string& AName) const {
    TMVValue* value = GetObject(AName);
    return value ? value->AsFloat() : 0.0;
}

void TMVObject::SetFloat(const std::string& AName, double AValue) {
    SetObject(AName, std::make_unique<TMVValueFloat>(AValue));
}

// ASourceText should denote the same number as AValue, since AsString prefers the text.
void TMVObject::SetFloat(const std::string& AName, double AValue, std::string ASourceText) {
    SetObject(AName, std::make_unique<TMVValueFloat>(AValue, std::move(ASourceText)));
}

// Matches names exactly for every object, so it can give -1 for a name that FindPairByName finds
// by its looser comparison.
int TMVObject::GetNameIndex(const std::string& AName) const {
    for (int i = 0; i < Count(); ++i)
        if (GetNames(i) == AName) return i;
    return -1;
}

bool TMVObject::Contains(const std::string& AName) const { return GetPair(AName) != nullptr; }

void TMVObject::AddPair(std::unique_ptr<TMVPair> APair) {
    SettleMembers();
    if (APair->Value()) APair->Value()->set_ParentNode(this);
    FList.push_back(std::move(APair));
}

void TMVObject::InsertPair(int AIndex, std::unique_ptr<TMVPair> APair) {
    SettleMembers();
    if (APair->Value()) APair->Value()->set_ParentNode(this);
    // Clamped rather than refused: with 3 pairs, -5 inserts at 0 and 10 at the end. The sign is
    // tested first because a negative index would turn into a huge size_t.
    const std::size_t at = AIndex < 0 ? 0 : std::min(static_cast<std::size_t>(AIndex), FList.size());
    FList.insert(FList.begin() + static_cast<std::ptrdiff_t>(at), std::move(APair));
}

TMVPair* TMVObject::GetPair(int AIndex) const {
    if (AIndex < 0 || AIndex >= Count()) return nullptr;
    return StoredPairs()[static_cast<std::size_t>(AIndex)];
}

TMVArray* TMVObject::GetArrayByIndex(int AIndex) const {
    TMVPair* pair = GetPair(AIndex);
    return pair ? dynamic_cast<TMVArray*>(pair->Value()) : nullptr;
}

int TMVObject::GetArrayLen(const std::string& AName) const {
    TMVArray* array = GetArray(AName);
    return array ? array->Count() : 0;
}

int TMVObject::GetArrayLen(int AIndex) const {
    TMVArray* array = GetArrayByIndex(AIndex);
    return array ? array->Count() : 0;
}

TMVValue* TMVObject::GetArrayObject(const std::string& AName, int AIndex) const {
    // The path counts from 1 while AIndex counts from 0: "name" and 0 become "name(1)".
    return GetValue(AName + "(" + std::to_string(AIndex + 1) + ")");
}

std::unique_ptr<TMVValue> TMVObject::SetArrayObject(const std::string& AName, int AIndex,
                                                    std::unique_ptr<TMVValue> AValue) {
    SettleMembers();
    if (AIndex < 0) return AValue;
    TMVArray* array = GetArray(AName);
    // Also the case when the member exists but is not an array: the new array then replaces its
    // value.
    if (!array) {
        auto created = std::make_unique<TMVArray>();
        array = created.get();
        SetArray(AName, std::move(created));
    }
    // An index past the end appends without filling the gap: with 2 items, index 7 stores at 2.
    if (AIndex < array->Count()) return array->SetItem(AIndex, std::move(AValue));
    array->AddItem(std::move(AValue));
    return nullptr;
}

std::unique_ptr<TMVValue> TMVObject::SetArrayObject(int AOrder, int AIndex, std::unique_ptr<TMVValue> AValue) {
    SettleMembers();
    TMVArray* array = GetArrayByIndex(AOrder);
    // Unlike the overload by name, this makes no array: without one at AOrder the value goes back
    // to the caller.
    if (!array) return AValue;
    // A negative index gets here too, and SetItem refuses it by returning the value.
    if (AIndex < array->Count()) return array->SetItem(AIndex, std::move(AValue));
    array->AddItem(std::move(AValue));
    return nullptr;
}

}  // namespace mv
