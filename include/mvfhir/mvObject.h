// The dynamic, JSON-shaped value model: scalar values, arrays, named pairs and
// objects, their JSON text reader and writer, and path addressing.
//
// Ownership: an object owns its pairs, a pair its value, an array its items.
// Operations that take ownership take std::unique_ptr. An operation that may
// refuse a value (a position out of range, a path that leads nowhere) hands
// it back: the result is nullptr when the value was taken, the value itself
// when it stays the caller's.
//
// Thread safety: any number of threads may use one value at once through
// const access only (the const accessors, writing it as text); a value that
// is changed is used by one thread at a time. Const access never changes
// what is stored: an object that holds only some members completes itself
// beside its stored list, once (TMVObject::EnsureComplete).
//
// Memory: the values and pairs a FHIR read makes come from the reading
// thread's arena, 64 KB chunks shared by the documents it reads one after
// another; each stays an object of its own, which may move into another tree
// and be deleted on any thread. A chunk is freed with the last object in it,
// so a value kept from a read keeps its chunk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "mvfhir/mvClasses.h"
#include "mvfhir/mvTypes.h"
#include "mvfhir/mvUtils.h"

namespace mv {

enum TMVValueType : int { vtString, vtInteger, vtFloat, vtObject, vtArray, vtBoolean, vtNull, vtDateTime };
enum TMVNodeType : int { mvntReserved, mvntElement, mvntAttribute };
enum TMVFormat : int { fmJSON, fmXML };

// Errors of the JSON text reader: a target of the wrong class, a bad escape,
// nesting beyond MaxJSONDepth, a text that ends inside a container. Number conversion failures are EConvertError.
class EMVJSONError : public EMVError {
public:
    using EMVError::EMVError;
};

// The deepest nesting of objects and arrays the JSON reader accepts.
inline constexpr int MaxJSONDepth = 1000;

class TMVValue;
class TMVArray;
class TMVPair;
class TMVObject;
class TMVTypedObject;

// Thin interfaces. The library works with the classes; these let callers hold
// a value by the operations it offers.
class IMVValue {
public:
    static constexpr const char* IID = "{BEEB81FE-CEEC-4ABF-95F8-531B970C263E}";
    virtual ~IMVValue() = default;
    virtual void SetNull() = 0;
    virtual bool IsNull() const = 0;
    virtual std::string AsString() const = 0;
    virtual void set_AsString(const std::string& Value) = 0;
    virtual std::int64_t AsInteger() const = 0;
    virtual void set_AsInteger(std::int64_t Value) = 0;
    virtual bool AsBoolean() const = 0;
    virtual void set_AsBoolean(bool Value) = 0;
    virtual double AsFloat() const = 0;
    virtual void set_AsFloat(double Value) = 0;
    virtual TMVValueType ValueType() const = 0;
    virtual void set_ValueType(TMVValueType Value) = 0;
    virtual TMVValue* ParentNode() const = 0;
    virtual void set_ParentNode(TMVValue* Value) = 0;
    virtual TMVValue* GetSelf() = 0;
};

class IMVValueString : public virtual IMVValue {
public:
    static constexpr const char* IID = "{BB6B6285-AF72-4C5B-BDB7-46D9883FF7EA}";
};
class IMVValueInteger : public virtual IMVValue {
public:
    static constexpr const char* IID = "{E25583E8-ABCE-4F22-8F59-5D0237D40206}";
};
class IMVValueBoolean : public virtual IMVValue {
public:
    static constexpr const char* IID = "{4D2EFA3D-8BC8-491C-B937-895016AB1CF4}";
};
class IMVValueFloat : public virtual IMVValue {
public:
    static constexpr const char* IID = "{66FFBF88-5F85-4500-BCDD-6A367B5723FB}";
};

class IMVArray : public virtual IMVValue {
public:
    static constexpr const char* IID = "{2E8E685F-10BE-4B43-B54A-F9A28B216E05}";
    virtual int AddItem(std::unique_ptr<TMVValue> AItem) = 0;
    virtual TMVValue* GetItem(int AIndex) const = 0;
    virtual std::unique_ptr<TMVValue> SetItem(int AIndex, std::unique_ptr<TMVValue> AValue) = 0;
    virtual int Delete(int AIndex) = 0;
    virtual void Clear() = 0;
    virtual int Count() const = 0;
    virtual void Move(int CurIndex, int NewIndex) = 0;
};

class IMVPair {
public:
    static constexpr const char* IID = "{4A83493D-258A-4C29-91E2-911BF1244422}";
    virtual ~IMVPair() = default;
    virtual const std::string& Name() const = 0;
    virtual void set_Name(std::string Value) = 0;
    virtual TMVValue* Value() const = 0;
    virtual void set_Value(std::unique_ptr<TMVValue> Value) = 0;
};

class IMVObject : public virtual IMVValue {
public:
    static constexpr const char* IID = "{3AD1279B-B4F6-4046-A9D0-121774BDEDB1}";
    virtual void SetString(const std::string& AName, const std::string& AValue) = 0;
    virtual std::string GetString(const std::string& AName) const = 0;
    virtual void SetInteger(const std::string& AName, std::int64_t AValue) = 0;
    virtual std::int64_t GetInteger(const std::string& AName) const = 0;
    virtual void SetBoolean(const std::string& AName, bool AValue) = 0;
    virtual bool GetBoolean(const std::string& AName) const = 0;
    virtual double GetFloat(const std::string& AName) const = 0;
    virtual void SetFloat(const std::string& AName, double AValue) = 0;
    virtual int Count() const = 0;
    virtual bool Contains(const std::string& AName) const = 0;
    virtual void AddPair(std::unique_ptr<TMVPair> APair) = 0;
    virtual TMVPair* GetPair(const std::string& AName) const = 0;
    virtual TMVPair* GetPair(int AIndex) const = 0;
    virtual void SetObject(const std::string& AName, std::unique_ptr<TMVValue> AObject) = 0;
    virtual TMVValue* GetObject(const std::string& AName) const = 0;
    virtual void SetArray(const std::string& AName, std::unique_ptr<TMVArray> AnArray) = 0;
    virtual TMVArray* GetArray(const std::string& AName) const = 0;
    virtual TMVValue* GetValue(const std::string& APath) const = 0;
    virtual int GetNameIndex(const std::string& AName) const = 0;
    virtual int GetArrayLen(const std::string& AName) const = 0;
};

// Classes the readers and writers check at every value, recorded by their
// constructors so that a check costs no dynamic_cast.
enum TMVClassFlag : std::uint8_t { cfFHIRObject = 1, cfPrimitive = 2, cfFHIRArray = 4, cfValueString = 8 };

// Base of every value. A value is null from creation until something is stored.
class TMVValue : public TObject, public virtual IMVValue {
public:
    TMVValue() = default;
    TMVValue(const TMVValue&) = delete;
    TMVValue& operator=(const TMVValue&) = delete;
    ~TMVValue() override = default;
    // Values made while a document is read come from that read's arena
    // (see the library's read arena); any other from the heap, aligned as
    // the global operator new aligns. Classes aligned beyond that are
    // refused; placement new works as usual.
    static void* operator new(std::size_t ASize);
    static void operator delete(void* APointer) noexcept;
    static void* operator new(std::size_t, std::align_val_t) = delete;
    static void* operator new(std::size_t, void* APlace) noexcept { return APlace; }
    static void operator delete(void*, void*) noexcept {}

    std::string AsString() const override;
    void set_AsString(const std::string& Value) override;
    TMVValueType ValueType() const override;
    void set_ValueType(TMVValueType Value) override;
    // 0 text, 1 number, 2 object, 3 array, 4 boolean, 5 null.
    virtual int JSONKind() const;
    std::int64_t AsInteger() const override;
    void set_AsInteger(std::int64_t Value) override;
    bool AsBoolean() const override;
    void set_AsBoolean(bool Value) override;
    double AsFloat() const override;
    void set_AsFloat(double Value) override;
    virtual std::string AsJSON() const;
    virtual void set_AsJSON(std::string_view Value);
    virtual std::string AsXML() const;
    virtual void set_AsXML(std::string_view Value);
    // Final: calls through a value need no virtual dispatch.
    TMVValue* ParentNode() const final { return FParentNode; }
    void set_ParentNode(TMVValue* Value) final { FParentNode = Value; }
    // The virtual constructor: a new, empty value of the same class.
    virtual std::unique_ptr<TMVValue> Create() const;
    void SetNull() override;
    bool IsNull() const override;

    TMVValue* GetSelf() override { return this; }
    bool HasClassFlag(TMVClassFlag AFlag) const { return (FClassFlags & AFlag) != 0; }

    TMVTypedObject* ItemDefinition() const { return FItemDefinition; }
    void set_ItemDefinition(TMVTypedObject* Value) { FItemDefinition = Value; }
    std::int32_t Tag() const { return FTag; }
    void set_Tag(std::int32_t Value) { FTag = Value; }

    // Appends this value's JSON text to AOut. Containers write their own form
    // here (AsJSON and AsString of containers read it), so nested containers
    // print into one buffer; the default appends AsJSON().
    virtual void AppendJSON(std::string& AOut) const;
    // The same for XML text; the default appends AsXML().
    virtual void AppendXML(std::string& AOut) const;

protected:
    // The small fields side by side, in one word with the tag: a read
    // makes hundreds of thousands of values.
    bool FIsNull = true;
    // Objects: some members are not made yet (see TMVObject::EnsureComplete).
    bool FPartialMembers = false;
    std::uint8_t FClassFlags = 0;
    TMVValueType FValueType : 8 = vtString;
    std::int32_t FTag = 0;
    TMVValue* FParentNode = nullptr;
    TMVTypedObject* FItemDefinition = nullptr;
};

// Storage for the lists inside values (an object's members, an array's
// items), allocated as the values themselves are (TMVValue::operator new):
// while a document is read, from the read's arena, like what the lists hold.
template <typename T>
struct TMVValueAllocator {
    using value_type = T;
    TMVValueAllocator() noexcept = default;
    template <typename U>
    TMVValueAllocator(const TMVValueAllocator<U>&) noexcept {}
    T* allocate(std::size_t ACount) {
        if (ACount > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(TMVValue::operator new(ACount * sizeof(T)));
    }
    void deallocate(T* APointer, std::size_t) noexcept { TMVValue::operator delete(APointer); }
    friend bool operator==(const TMVValueAllocator&, const TMVValueAllocator&) noexcept { return true; }
};

using TMVValueList = std::vector<std::unique_ptr<TMVValue>, TMVValueAllocator<std::unique_ptr<TMVValue>>>;
using TMVPairList = std::vector<std::unique_ptr<TMVPair>, TMVValueAllocator<std::unique_ptr<TMVPair>>>;

class TMVValueString : public TMVValue, public IMVValueString {
public:
    TMVValueString() { FClassFlags |= cfValueString; }
    explicit TMVValueString(std::string AValue);
    std::string AsString() const override;
    // The text, without a copy.
    const std::string& Text() const { return FValue; }
    void set_AsString(const std::string& Value) override;
    std::unique_ptr<TMVValue> Create() const override;

protected:
    std::string FValue;
};

// The text of a TMVValueString without a copy; empty for any other value.
inline std::string_view StringValueText(const TMVValue* AValue) {
    return AValue && AValue->HasClassFlag(cfValueString) ? std::string_view(static_cast<const TMVValueString*>(AValue)->Text())
                                                        : std::string_view();
}

class TMVValueInteger : public TMVValue, public IMVValueInteger {
public:
    TMVValueInteger() = default;
    explicit TMVValueInteger(std::int64_t AValue);
    std::string AsString() const override;
    void set_AsString(const std::string& Value) override;
    std::int64_t AsInteger() const override;
    void set_AsInteger(std::int64_t Value) override;
    std::unique_ptr<TMVValue> Create() const override;

protected:
    std::int64_t FValue = 0;
};

class TMVValueBoolean : public TMVValue, public IMVValueBoolean {
public:
    TMVValueBoolean() = default;
    explicit TMVValueBoolean(bool AValue);
    std::string AsString() const override;
    void set_AsString(const std::string& Value) override;
    bool AsBoolean() const override;
    void set_AsBoolean(bool Value) override;
    std::unique_ptr<TMVValue> Create() const override;

protected:
    bool FValue = false;
};

// A float read from JSON text keeps the token it was read from (its source
// text), so "2.50" or "66.899999999999991" is written back as it was read;
// AsString gives that text. Storing a value (set_AsFloat, set_AsString)
// drops it.
class TMVValueFloat : public TMVValue, public IMVValueFloat {
public:
    TMVValueFloat() = default;
    explicit TMVValueFloat(double AValue);
    TMVValueFloat(double AValue, std::string AText);
    std::string AsString() const override;
    void set_AsString(const std::string& Value) override;
    double AsFloat() const override;
    void set_AsFloat(double Value) override;
    std::unique_ptr<TMVValue> Create() const override;
    // The text the value was read from; empty when a program set it.
    const std::string& SourceText() const { return FText; }

protected:
    double FValue = 0;
    std::string FText;
};

class TMVArray : public TMVValue, public virtual IMVArray {
public:
    TMVArray();
    ~TMVArray() override;

    std::string AsString() const override;
    void set_AsString(const std::string& Value) override;
    std::string AsJSON() const override;
    void set_AsJSON(std::string_view Value) override;
    std::unique_ptr<TMVValue> Create() const override;
    bool IsNull() const override;
    void AppendJSON(std::string& AOut) const override;

    const TMVValueList& List() const { return FArray; }

    int AddItem(std::unique_ptr<TMVValue> AItem) override;
    TMVValue* GetItem(int AIndex) const override;
    // Taken only for 0 <= AIndex < Count; otherwise AValue is handed back.
    std::unique_ptr<TMVValue> InsertItem(int AIndex, std::unique_ptr<TMVValue> AValue);
    // Replaces (and destroys) the item at a valid position; otherwise AValue
    // is handed back. Storing the item already there changes nothing.
    std::unique_ptr<TMVValue> SetItem(int AIndex, std::unique_ptr<TMVValue> AValue) override;
    int Delete(int AIndex) override;
    void Clear() override;
    bool Contains(const std::string& AValue, bool ACheckType) const;
    void Move(int CurIndex, int NewIndex) override;
    int Count() const override { return static_cast<int>(FArray.size()); }
    TArrayOfString AsStringArray() const;

protected:
    TMVValueList FArray;
};

// A member name that is never freed and never changes (the names of the
// members FHIR definitions define, from InternFHIRText): a pair made with
// one points to it instead of holding a copy of its own.
struct TMVSharedName {
    const std::string* Text;
};

class TMVPair final : public TObject, public IMVPair {
public:
    TMVPair(std::string AName, std::unique_ptr<TMVValue> AValue)
        : FOwnedName(std::move(AName)), FOwnsName(true), FValue(std::move(AValue)) {}
    TMVPair(TMVSharedName AName, std::unique_ptr<TMVValue> AValue) noexcept
        : FSharedName(AName.Text), FValue(std::move(AValue)) {}
    ~TMVPair() override {
        if (FOwnsName) FOwnedName.~basic_string();
    }
    TMVPair(const TMVPair&) = delete;
    TMVPair& operator=(const TMVPair&) = delete;
    // Allocated as values are (TMVValue::operator new).
    static void* operator new(std::size_t ASize);
    static void operator delete(void* APointer) noexcept;
    static void* operator new(std::size_t, std::align_val_t) = delete;
    static void* operator new(std::size_t, void* APlace) noexcept { return APlace; }
    static void operator delete(void*, void*) noexcept {}

    const std::string& Name() const override { return FOwnsName ? FOwnedName : *FSharedName; }
    // A pair whose name is shared gets a name of its own: a reference taken
    // from Name() before goes on showing the shared name.
    void set_Name(std::string Value) override;
    TMVValue* Value() const override { return FValue.get(); }
    // The new value takes over the old one's parent; the old one is destroyed.
    void set_Value(std::unique_ptr<TMVValue> Value) override;
    // Hands the value over to the caller (without a parent); the pair is left
    // without one.
    std::unique_ptr<TMVValue> ReleaseValue() {
        if (FValue) FValue->set_ParentNode(nullptr);
        return std::move(FValue);
    }
    // The member's position in its object's member layout (typed objects
    // whose definition gives one); -1 for any other member.
    int Order() const { return FOrder; }
    void set_Order(int Value) { FOrder = Value; }

private:
    // The pair's own name (FOwnsName) or a shared one: a read makes a pair
    // for every member it meets, and the names that definitions give are
    // not copied.
    union {
        std::string FOwnedName;
        const std::string* FSharedName;
    };
    bool FOwnsName = false;
    int FOrder = -1;
    std::unique_ptr<TMVValue> FValue;
};

// The parsed first step of a path such as "name(2)/given(1)".
struct TMVPathInfo {
    std::string Name;
    std::int32_t NameIndex = -1;
    std::int32_t ArrayIndex = 0;
    std::int32_t Len = 0;
    bool NameIsIndex = false;
    bool ArrayIndexExists = false;
};

// The members of an object in order, as pointers: a view of its own list or
// of the complete list a const accessor made (TMVObject::EnsureComplete).
// Valid while the object's member list is not changed.
class TMVPairView {
public:
    TMVPairView(const std::unique_ptr<TMVPair>* AOwned, std::size_t ACount) : FOwned(AOwned), FCount(ACount) {}
    TMVPairView(TMVPair* const* APointers, std::size_t ACount) : FPointers(APointers), FCount(ACount) {}
    std::size_t size() const { return FCount; }
    bool empty() const { return FCount == 0; }
    TMVPair* operator[](std::size_t AIndex) const { return FPointers ? FPointers[AIndex] : FOwned[AIndex].get(); }

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = TMVPair*;
        using difference_type = std::ptrdiff_t;
        using pointer = TMVPair* const*;
        using reference = TMVPair*;
        iterator() = default;
        iterator(const std::unique_ptr<TMVPair>* AOwned, TMVPair* const* APointers, std::size_t AIndex)
            : FOwned(AOwned), FPointers(APointers), FIndex(AIndex) {}
        TMVPair* operator*() const { return FPointers ? FPointers[FIndex] : FOwned[FIndex].get(); }
        iterator& operator++() {
            ++FIndex;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++FIndex;
            return before;
        }
        bool operator==(const iterator& AOther) const { return FIndex == AOther.FIndex; }
        bool operator!=(const iterator& AOther) const { return FIndex != AOther.FIndex; }

    private:
        const std::unique_ptr<TMVPair>* FOwned = nullptr;
        TMVPair* const* FPointers = nullptr;
        std::size_t FIndex = 0;
    };
    iterator begin() const { return {FOwned, FPointers, 0}; }
    iterator end() const { return {FOwned, FPointers, FCount}; }

private:
    const std::unique_ptr<TMVPair>* FOwned = nullptr;
    TMVPair* const* FPointers = nullptr;
    std::size_t FCount;
};

// The complete member list of an object that holds only some members, made
// for const access without changing the list (see TMVObject::EnsureComplete).
struct TMVCompletedMembers {
    std::vector<TMVPair*> Order;                 // every member, in order
    std::vector<std::unique_ptr<TMVPair>> Made;  // the members made for it, all in Order
    std::vector<const TMVPair*> Replaced;        // stored members Order leaves out
};

class TMVObject : public TMVValue, public virtual IMVObject {
public:
    TMVObject() { FValueType = vtObject; }
    ~TMVObject() override;

    std::string AsString() const override;
    void set_AsString(const std::string& Value) override;
    std::string AsJSON() const override;
    void set_AsJSON(std::string_view Value) override;
    std::unique_ptr<TMVValue> Create() const override;
    bool IsNull() const override;
    void AppendJSON(std::string& AOut) const override;

    virtual char IndexOpenChar() const { return '('; }
    virtual char IndexCloseChar() const { return ')'; }
    virtual char PathSeparator() const { return '/'; }
    virtual std::string GetNames(int AIndex) const;
    // Renames the member at a position; out of range does nothing.
    virtual void SetNames(int AIndex, const std::string& Value);
    int Count() const override {
        EnsureComplete();
        return static_cast<int>(StoredPairs().size());
    }
    // The members without completing an object that holds only some of them
    // (for writers and readers, which skip null members anyway): the stored
    // list, or the complete one once a const accessor has made it. Every
    // other accessor sees all members.
    TMVPairView StoredPairs() const {
        if (const TMVCompletedMembers* completed = Completion())
            return {completed->Order.data(), completed->Order.size()};
        return {FList.data(), FList.size()};
    }
    void SetObject(const std::string& AName, std::unique_ptr<TMVValue> AObject) override;
    TMVValue* GetObject(const std::string& AName) const override;
    void SetArray(const std::string& AName, std::unique_ptr<TMVArray> AnArray) override;
    TMVArray* GetArray(const std::string& AName) const override;
    TMVValue* GetValue(const std::string& APath) const override;
    // Stores at an existing member only; hands AValue back when the path
    // leads nowhere.
    virtual std::unique_ptr<TMVValue> SetValue(const std::string& APath, std::unique_ptr<TMVValue> AValue);
    void SetString(const std::string& AName, const std::string& AValue) override;
    std::string GetString(const std::string& AName) const override;
    void SetInteger(const std::string& AName, std::int64_t AValue) override;
    std::int64_t GetInteger(const std::string& AName) const override;
    void SetBoolean(const std::string& AName, bool AValue) override;
    bool GetBoolean(const std::string& AName) const override;
    double GetFloat(const std::string& AName) const override;
    void SetFloat(const std::string& AName, double AValue) override;
    // Stores a TMVValueFloat that keeps ASourceText (through SetObject).
    void SetFloat(const std::string& AName, double AValue, std::string ASourceText);
    int GetNameIndex(const std::string& AName) const override;

    bool Contains(const std::string& AName) const override;
    void AddPair(std::unique_ptr<TMVPair> APair) override;
    // Inserts a member at AIndex (0 to Count(); beyond, it is appended).
    void InsertPair(int AIndex, std::unique_ptr<TMVPair> APair);
    TMVPair* GetPair(int AIndex) const override;
    TMVPair* GetPair(const std::string& AName) const override;
    TMVArray* GetArrayByIndex(int AIndex) const;
    int GetArrayLen(const std::string& AName) const override;
    int GetArrayLen(int AIndex) const;
    TMVValue* GetArrayObject(const std::string& AName, int AIndex) const;
    // Replaces the element at AIndex or appends past the end (making the
    // array member when missing); a negative index refuses AValue and hands
    // it back (nullptr when it was taken).
    std::unique_ptr<TMVValue> SetArrayObject(const std::string& AName, int AIndex, std::unique_ptr<TMVValue> AValue);
    // Only when the member at AOrder is an array; otherwise AValue is handed back.
    std::unique_ptr<TMVValue> SetArrayObject(int AOrder, int AIndex, std::unique_ptr<TMVValue> AValue);

protected:
    // An object may hold only the members set so far (FHIR objects read from
    // text do): a missing member is what creating it would have made, a null
    // value. Every accessor that exposes the member list calls EnsureComplete
    // (const) or SettleMembers (changing), so no caller can tell the
    // difference.
    //
    // Const access never changes the stored list, so that any number of
    // threads may read one object: the first const accessor that needs every
    // member has MakeCompletion build the complete list beside the stored one
    // (the members held, and the missing ones made), and publishes it once
    // (the first of racing threads wins; the others drop theirs). From then
    // on the member accessors and StoredPairs see that list. The first
    // changing call folds it into the stored list (SettleMembers).
    void EnsureComplete() const {
        if (FPartialMembers && !Completion()) PublishCompletion();
    }
    const TMVCompletedMembers* Completion() const { return FCompletion.load(std::memory_order_acquire); }

public:
    // Before changes: the member list made complete in place (folding in the
    // one a const accessor made, or one made here), so that the accessors
    // that follow change it directly. The changing members call it themselves.
    void SettleMembers() {
        if (FPartialMembers && !Completion()) FCompletion.store(MakeCompletion().release(), std::memory_order_relaxed);
        FoldCompletion();
    }

protected:
    // Takes over the members of a list a const accessor made, in its order,
    // and clears FPartialMembers; nothing without one.
    void FoldCompletion() {
        // A changing call: no other thread uses the object now, so a plain
        // load does (the readers' hot path comes here for every member).
        if (FCompletion.load(std::memory_order_relaxed)) FoldMadeCompletion();
    }
    // The complete list: the members held, and the missing ones made (the
    // stored members only here).
    virtual std::unique_ptr<TMVCompletedMembers> MakeCompletion() const;
    // Called when FoldCompletion has taken over a completed list.
    virtual void CompletionFolded() {}

    // The member a path step designates: by position or by name.
    TMVPair* FindStepPair(const TMVPathInfo& AStep) const;
    // The first pair whose name equals AName, ignoring ASCII letter case;
    // exactly on FHIR objects (FHIR names are case-sensitive).
    TMVPair* FindPairByName(std::string_view AName) const;

    TMVPairList FList;

private:
    void PublishCompletion() const;
    void FoldMadeCompletion();

    mutable std::atomic<TMVCompletedMembers*> FCompletion{nullptr};
};

// Member names are equal when they match ignoring ASCII letter case only.
bool SameMemberName(std::string_view A, std::string_view B);

TMVPathInfo ParsePathStep(const TMVObject& AObject, std::string_view APath);

// How the JSON reader treats what it would otherwise skip.
struct TMVJSONReadOptions {
    // The literal null as a member value or array item is stored as a plain
    // TMVValue of type vtNull instead of being skipped, so array positions
    // stay aligned.
    bool KeepNulls = false;
    // Every member is appended under its name as written: no path syntax,
    // no case-insensitive match with an earlier member, so a repeated name
    // gives a second member instead of replacing the first.
    bool LiteralNames = false;
};

// Reads one object or array from AText starting at APos into a new plain
// TMVObject or TMVArray; APos is left on its closing bracket. Returns nullptr
// when the text holds no container. A text that ends (its end or a NUL byte)
// before the container's closing bracket raises EMVJSONError naming the
// position of the end.
std::unique_ptr<TMVValue> ParseJSON(std::string_view AText, std::size_t& APos);
std::unique_ptr<TMVValue> ParseJSON(std::string_view AText, std::size_t& APos, const TMVJSONReadOptions& AOptions);
// The same, reading into ATarget (a TMVObject for "{", a TMVArray for "[");
// returns ATarget, or nullptr when the text holds no container.
TMVValue* ParseJSON(std::string_view AText, std::size_t& APos, TMVValue& ATarget);
TMVValue* ParseJSON(std::string_view AText, std::size_t& APos, TMVValue& ATarget,
                    const TMVJSONReadOptions& AOptions);

// Checks that AText is exactly one RFC 8259 JSON text in UTF-8 (any value,
// surrounded by whitespace only): raises EMVJSONError "JSON syntax: ... at
// byte N (line L, column C)" otherwise. Builds nothing. Where FHIR is read,
// text passes this check before the lenient reader above runs.
void CheckStrictJSON(std::string_view AText);

// Raises EMVJSONError when anything but whitespace follows the closing
// bracket at APos (where ParseJSON leaves the position).
void CheckNothingAfterJSON(std::string_view AText, std::size_t APos);

// Appends AText as a quoted JSON string with the writer's escapes.
void AppendJSONString(std::string& AOut, std::string_view AText);

}  // namespace mv

// ---- named types, typed objects and the type registry ----

namespace mv {

class TMVType;

// One member definition of a type; its members come from its JSON text.
class TMVTypeItem : public TMVObject {
public:
    TMVTypeItem() = default;
    // Reads AJson (a JSON object) into the new item; reader errors propagate.
    explicit TMVTypeItem(std::string_view AJson);
    std::unique_ptr<TMVValue> Create() const override;

    std::string Name() const { return GetString("name"); }
    void set_Name(const std::string& Value) { SetString("name", Value); }
    // Item updates have no effect.
    void Update(std::string_view AJson);
    // Position in the parent array, found by identity; -1 without a parent.
    int ItemIndex() const;
};

// The ordered member definitions of a type. Items are objects: TMVTypeItem,
// or the typed objects that FHIR definitions record.
class TMVTypeItems : public TMVArray {
public:
    TMVTypeItem* Add();
    // Reader errors propagate and nothing is appended.
    TMVTypeItem* Add(std::string_view AJson);
    TMVObject* GetTypeItem(int AIndex) const { return dynamic_cast<TMVObject*>(GetItem(AIndex)); }
    std::unique_ptr<TMVValue> Create() const override;
};

// A named type: own members "name", "schema", "base"; owned items.
class TMVType : public TMVObject {
public:
    TMVType();
    TMVType(const std::string& ASchema, const std::string& AName);
    ~TMVType() override;
    std::unique_ptr<TMVValue> Create() const override;

    std::string Name() const { return GetString("name"); }
    void set_Name(const std::string& Value) { SetString("name", Value); }
    std::string Schema() const { return GetString("schema"); }
    void set_Schema(const std::string& Value) { SetString("schema", Value); }
    std::string BaseTypeName() const { return GetString("base"); }
    void set_BaseTypeName(const std::string& Value) { SetString("base", Value); }
    TMVType* BaseType() const { return FBase; }
    void set_BaseType(TMVType* Value) { FBase = Value; }
    // The member definitions; a type whose items are read on first use
    // (LoadItems) reads them here first.
    TMVTypeItems& Items() const {
        if (FItemsPending.load(std::memory_order_acquire)) LoadItems();
        return *FItems;
    }
    // Schema immediately followed by Name: what the registry keys it by.
    std::string Id() const { return Schema() + Name(); }

    // The first item whose "name" equals AName exactly (case-sensitive).
    TMVObject* GetItem(const std::string& AName) const;
    TMVObject* GetItem(int AIndex) const;
    TMVType* AddItem(std::unique_ptr<TMVObject> AValue);
    TMVType* AddItem(std::string_view AJson);
    // Inserts at an existing position only; otherwise hands the item back.
    std::unique_ptr<TMVObject> InsertItem(std::unique_ptr<TMVObject> AValue, int AIndex);
    // An item made from AJson that cannot be inserted is discarded.
    TMVType* InsertItem(std::string_view AJson, int AIndex);
    TMVType* UpdateItem(const std::string& AName, std::string_view AJson);
    int DeleteItem(int AIndex);
    int DeleteItem(const std::string& AName);
    void MoveItem(int CurIndex, int NewIndex);
    // A plain TMVType with the same own members and items, without base link.
    std::unique_ptr<TMVType> Clone() const;
    bool Exists(const std::string& AName) const { return GetItem(AName) != nullptr; }
    // Whether this is a FHIR definition (the FHIR layer's TMVFHIRDefinition).
    bool IsFHIRDefinition() const { return FIsFHIRDefinition; }

protected:
    // The items as stored, without reading pending ones.
    TMVTypeItems& StoredItems() const { return *FItems; }
    // Reads the items of a type made with FItemsPending set, once, safely
    // from any thread, and clears FItemsPending; nothing here.
    virtual void LoadItems() const {}

    bool FIsFHIRDefinition = false;
    mutable std::atomic<bool> FItemsPending{false};

private:
    TMVType* FBase = nullptr;
    std::unique_ptr<TMVTypeItems> FItems;
};

class IMVTypedObject : public virtual IMVObject {
public:
    static constexpr const char* IID = "{EDE185A7-D133-4CCE-9DBB-20F954E50991}";
};

// An object bound to a type definition (not owned).
class TMVTypedObject : public TMVObject, public IMVTypedObject {
public:
    TMVTypedObject() = default;
    ~TMVTypedObject() override;
    std::unique_ptr<TMVValue> Create() const override;

    TMVType* TypeObject() const { return FType; }
    void set_TypeObject(TMVType* Value) { FType = Value; }

    // Gives the object the members its type defines; nothing here.
    virtual void DoImplementType(TMVType* ADefinition);
    virtual void Init();
    virtual bool IsValid() const;

    using TMVObject::GetPair;
    using TMVObject::GetValue;
    // AForce: typed objects on the way get their members first (GetPair),
    // and typed arrays grow by one element when the position is past the end
    // (GetValue).
    TMVPair* GetPair(const std::string& AName, bool AForce);
    TMVValue* GetValue(const std::string& APath, bool AForce);
    TMVValue* GetOrCreateObject(const std::string& AName) { return GetValue(AName, true); }
    TMVValue* GetOrCreateArrayObject(const std::string& AName, int AIndex);
    TMVValue* GetOrCreateArrayObject(int AOrder, int AIndex);

    // A typed object stored under AName takes over the member definition of
    // the typed value it replaces.
    void SetObject(const std::string& AName, std::unique_ptr<TMVValue> AObject) override;

protected:
    // Gives a memberless typed object its type's members.
    static void ImplementIfEmpty(TMVValue* AValue);

    TMVType* FType = nullptr;
};

// An array bound to the type of its elements (not owned).
class TMVTypedArray : public TMVArray {
public:
    std::unique_ptr<TMVValue> Create() const override;
    TMVType* TypeObject() const { return FType; }
    void set_TypeObject(TMVType* Value) { FType = Value; }
    // A new element of the element type, not added; none in this class.
    virtual std::unique_ptr<TMVValue> NewItem();
    virtual bool IsValid() const;

protected:
    TMVType* FType = nullptr;
};

// The registry of type definitions, keyed by the CRC-32C of their Id. A
// lookup also compares the Id, so another Id with the same checksum finds
// nothing, and two Ids with one checksum cannot both be registered.
class TMVLibraryHelper {
public:
    TMVLibraryHelper();
    TMVLibraryHelper(const TMVLibraryHelper&) = delete;
    TMVLibraryHelper& operator=(const TMVLibraryHelper&) = delete;
    virtual ~TMVLibraryHelper();

    TMVList& DefinitionList() { return FDefinitionList; }
    const TMVList& DefinitionList() const { return FDefinitionList; }

    // Reads nothing here and returns false.
    virtual bool LoadFromStream(std::istream& AStream);
    // Reads the whole file and hands it to LoadFromStream; returns true.
    // Raises EMVError when the file cannot be opened or read.
    virtual bool LoadFromFile(const std::string& AFileName);

    // Registers under DefinitionKey(Id). A definition of the same Id replaces
    // the earlier one, which stays alive (objects made from it still use it)
    // until the registry is destroyed. Raises EMVError naming both Ids, and
    // registers nothing, when a definition of another Id holds the key.
    void AddDefinition(std::unique_ptr<TMVType> ADefinition);
    static TMVListKey DefinitionKey(std::string_view AText) { return CRC32CText(AText); }
    // The registered definition of that Id; nullptr when there is none.
    TMVType* FindDefinition(std::string_view AText) const;
    // The Id of the registered definition that holds AId's key when it is
    // another Id; empty when the key is free or AId's own.
    std::string KeyHolder(std::string_view AId) const;

protected:
    // The definition registered under AId's key, whatever its Id.
    TMVType* DefinitionAtKey(std::string_view AId) const;
    TMVType* DefinitionAtKey(TMVListKey AKey) const;
    // AddDefinition with the key known and checked free for the definition's
    // Id (no other Id holds it).
    void AddDefinitionAt(std::unique_ptr<TMVType> ADefinition, TMVListKey AKey);

private:
    TMVList FDefinitionList;
    // Definitions replaced by a later registration of their Id.
    std::vector<std::unique_ptr<TMVType>> FReplaced;
};

}  // namespace mv
