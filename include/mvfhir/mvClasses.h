// TMVList: an ordered list of unsigned 32-bit keys with attached objects. It
// can keep itself sorted (bisection lookups), applies a policy to duplicate
// keys, may own the attached objects and reports additions and removals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mvfhir/mvUtils.h"

namespace mv {

// The common root of everything a TMVList can hold.
class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    virtual ~TObject() = default;
};

class EMVListError : public EMVError {
public:
    using EMVError::EMVError;
};

using TMVListKey = std::uint32_t;

struct TMVListItem {
    TMVListKey Key = 0;
    TObject* Value = nullptr;  // owned by the list when it owns objects
};
using PMVListItem = TMVListItem*;

enum TMVListSorted : int { soNone, soAscending, soDescending };
enum TMVDuplicates : int { dupIgnore, dupAccept, dupError, dupAddOrUpdate };
enum TCollectionNotification : int { cnAdding, cnAdded, cnExtracting, cnExtracted, cnDeleting, cnRemoved };

class TMVList;
using TMVListChange = std::function<void(TMVList* Sender, std::int64_t aKey, TCollectionNotification Action)>;

class TMVList {
public:
    explicit TMVList(bool aOwnsObjects = false, TMVDuplicates aDuplicates = dupIgnore,
                     TMVListSorted aSorted = soNone);
    TMVList(const TMVList&) = delete;
    TMVList& operator=(const TMVList&) = delete;
    ~TMVList();

    int Count() const { return static_cast<int>(FItems.size()); }

    int Add(TMVListKey aKey);
    // When the list owns objects, the object is the list's from this call on,
    // even when the key is met under dupIgnore or dupAccept; the object it
    // replaces there is destroyed.
    int Add(TMVListKey aKey, TObject* aObject);
    // Replaces the object of an existing key (destroying the previous one,
    // owned or not) or adds the key with the object.
    void AddOrUpdate(TMVListKey aKey, TObject* aObject);
    void Insert(int aIndex, TMVListKey aKey);

    int IndexOf(TMVListKey aKey) const;
    bool Find(TMVListKey aKey, int& Index) const;
    bool TryGetValue(TMVListKey aKey, TObject*& outValue) const;
    TObject* GetObjectOfKey(TMVListKey aKey) const;
    void SetObjectOfKey(TMVListKey aKey, TObject* aObject);
    bool ContainsObject(const TObject* aObject) const;

    int Remove(TMVListKey aKey);
    int Extract(int AIndex);
    TMVListKey ExtractKey(TMVListKey aKey);
    void Clear();

    TMVListKey First() const;
    TMVListKey Last() const;
    TMVListKey GetKey(int aIndex) const;
    void SetKey(int aIndex, TMVListKey aKey);
    TObject* GetObject(int aIndex) const;
    void SetObject(int aIndex, TObject* aObject);
    PMVListItem GetItem(int aIndex) const;

    void Exchange(int Index1, int Index2);
    void Move(int CurIndex, int NewIndex);
    void DefaultSort(bool aAsc);
    void Assign(const TMVList& Source);

    TMVListSorted Sorted() const { return fSorted; }
    void set_Sorted(TMVListSorted Value);
    TMVDuplicates Duplicates() const { return fDuplicates; }
    void set_Duplicates(TMVDuplicates Value) { fDuplicates = Value; }
    const TMVListChange& OnChange() const { return fOnChange; }
    void set_OnChange(TMVListChange Value) { fOnChange = std::move(Value); }
    bool OwnsObjects() const { return fOwnsObjects; }

private:
    void CheckIndex(int aIndex) const;
    int CompareKeys(TMVListKey aLeft, TMVListKey aRight) const;
    void Notify(TMVListKey aKey, TCollectionNotification Action);
    void InsertItem(int aIndex, TMVListKey aKey);
    void RemoveAt(int aIndex, TCollectionNotification Action);
    void DestroyObject(TObject* aObject) const;

    TMVListChange fOnChange;
    TMVDuplicates fDuplicates;
    TMVListSorted fSorted;
    const bool fOwnsObjects;
    std::vector<std::unique_ptr<TMVListItem>> FItems;
};

}  // namespace mv
