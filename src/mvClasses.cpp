/*
 * Keeps integer keys, each paired with an object pointer, in one vector of separately allocated
 * items. Lookups go through IndexOf, which searches a sorted list by halves and an unsorted one
 * from the front; Add uses the same search to find where a new key belongs. Removals and
 * extractions meet in RemoveAt, and new items enter through InsertItem, so those two report
 * changes to the handler. The sort mode, the duplicate rule and the ownership flag are shared
 * state that decides how each of these calls behaves.
 */
#include "mvfhir/mvClasses.h"

#include <algorithm>

namespace mv {

TMVList::TMVList(bool aOwnsObjects, TMVDuplicates aDuplicates, TMVListSorted aSorted)
    : fDuplicates(aDuplicates), fSorted(aSorted), fOwnsObjects(aOwnsObjects) {}

// Destruction runs through Clear, so the change handler still hears cnRemoved for the remaining
// items and must be callable at that time.
TMVList::~TMVList() { Clear(); }

void TMVList::CheckIndex(int aIndex) const {
    if (aIndex < 0 || aIndex >= Count()) throw EArgumentOutOfRangeException();
}

// Compares instead of subtracting, since a difference of two distant keys could overflow. The sign
// is turned for a descending list, which lets Find use one search for both directions.
int TMVList::CompareKeys(TMVListKey aLeft, TMVListKey aRight) const {
    int c = aLeft < aRight ? -1 : (aLeft > aRight ? 1 : 0);
    return fSorted == soDescending ? -c : c;
}

void TMVList::Notify(TMVListKey aKey, TCollectionNotification Action) {
    if (fOnChange) fOnChange(this, static_cast<std::int64_t>(aKey), Action);
}

void TMVList::DestroyObject(TObject* aObject) const {
    // Objects come in as raw pointers because ownership depends on the list's
    // flag; an owned one is destroyed here and nowhere else.
    std::unique_ptr<TObject> destroyed(aObject);
}

// Checks neither the index nor the sort order: the caller passes a position from 0 to Count() that
// keeps a sorted list in order.
void TMVList::InsertItem(int aIndex, TMVListKey aKey) {
    auto item = std::make_unique<TMVListItem>();
    item->Key = aKey;
    FItems.insert(FItems.begin() + aIndex, std::move(item));
    Notify(aKey, cnAdded);
}

void TMVList::RemoveAt(int aIndex, TCollectionNotification Action) {
    // The handler is told while the item is still in the list (its object
    // reachable); then the object is destroyed, then the item freed.
    TMVListItem* item = FItems[static_cast<std::size_t>(aIndex)].get();
    Notify(item->Key, Action);
    // An extracted item leaves its object alive even in an owning list; from then on the object is
    // the caller's.
    if (Action == cnRemoved && fOwnsObjects) {
        DestroyObject(item->Value);
        item->Value = nullptr;
    }
    // The item is where it was unless the handler moved it: looked for then.
    const bool inPlace =
        static_cast<std::size_t>(aIndex) < FItems.size() && FItems[static_cast<std::size_t>(aIndex)].get() == item;
    auto position = inPlace ? FItems.begin() + aIndex
                            : std::find_if(FItems.begin(), FItems.end(),
                                           [item](const auto& held) { return held.get() == item; });
    if (position != FItems.end()) FItems.erase(position);
}

// Binary search whose Index is the key's place when found, else where it would have to be
// inserted. In 10, 20, 30 the key 25 moves lo to 2, then hi to 1, and gives false with Index 2.
bool TMVList::Find(TMVListKey aKey, int& Index) const {
    int lo = 0;
    int hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = CompareKeys(FItems[static_cast<std::size_t>(mid)]->Key, aKey);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) {
                found = true;
                // Setting lo to mid ends the loop at this match, as hi is already mid - 1. Under
                // dupAccept the search goes on to the left and ends at the first of equal keys.
                if (fDuplicates != dupAccept) lo = mid;
            }
        }
    }
    Index = lo;
    return found;
}

int TMVList::Add(TMVListKey aKey) {
    int position = Count();
    if (fSorted != soNone) {
        if (Find(aKey, position)) {
            switch (fDuplicates) {
                case dupIgnore:
                case dupAccept:
                    return position;
                case dupError:
                    throw EMVListError("MVList does not allow duplicates");
                case dupAddOrUpdate: {
                    TMVListItem& item = *FItems[static_cast<std::size_t>(position)];
                    DestroyObject(item.Value);
                    item.Value = nullptr;
                    return position;
                }
            }
        }
    }
    position = std::clamp(position, 0, Count());
    InsertItem(position, aKey);
    return position;
}

// For a new key the handler is called inside Add, before the object is stored, so on cnAdded it
// can't yet see aObject in the item.
int TMVList::Add(TMVListKey aKey, TObject* aObject) {
    int position = Add(aKey);
    TMVListItem& item = *FItems[static_cast<std::size_t>(position)];
    if (fOwnsObjects && item.Value != aObject) DestroyObject(item.Value);
    item.Value = aObject;
    return position;
}

void TMVList::AddOrUpdate(TMVListKey aKey, TObject* aObject) {
    int position = IndexOf(aKey);
    if (position < 0) {
        Add(aKey, aObject);
        return;
    }
    TMVListItem& item = *FItems[static_cast<std::size_t>(position)];
    if (item.Value != aObject) DestroyObject(item.Value);
    item.Value = aObject;
}

// A sorted list ignores aIndex and lets the key decide the place. Otherwise aIndex may equal
// Count(), which appends.
void TMVList::Insert(int aIndex, TMVListKey aKey) {
    if (fSorted != soNone) {
        Add(aKey);
        return;
    }
    if (aIndex < 0 || aIndex > Count()) throw EArgumentOutOfRangeException();
    InsertItem(aIndex, aKey);
}

int TMVList::IndexOf(TMVListKey aKey) const {
    if (fSorted != soNone) {
        int position = 0;
        return Find(aKey, position) ? position : -1;
    }
    auto it = std::find_if(FItems.begin(), FItems.end(), [aKey](const auto& item) { return item->Key == aKey; });
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

// A stored object may itself be null, so only the result tells a missing key from a key without an
// object.
bool TMVList::TryGetValue(TMVListKey aKey, TObject*& outValue) const {
    int position = IndexOf(aKey);
    outValue = position < 0 ? nullptr : FItems[static_cast<std::size_t>(position)]->Value;
    return position >= 0;
}

// A missing key gives index -1, which GetItem answers with EArgumentOutOfRangeException;
// TryGetValue is the way that does not raise.
TObject* TMVList::GetObjectOfKey(TMVListKey aKey) const { return GetObject(IndexOf(aKey)); }

void TMVList::SetObjectOfKey(TMVListKey aKey, TObject* aObject) { SetObject(IndexOf(aKey), aObject); }

bool TMVList::ContainsObject(const TObject* aObject) const {
    return std::any_of(FItems.begin(), FItems.end(), [aObject](const auto& item) { return item->Value == aObject; });
}

int TMVList::Remove(TMVListKey aKey) {
    int position = IndexOf(aKey);
    if (position >= 0) RemoveAt(position, cnRemoved);
    return position;
}

int TMVList::Extract(int AIndex) {
    if (AIndex < 0) return 0;
    CheckIndex(AIndex);
    RemoveAt(AIndex, cnExtracted);
    return AIndex;
}

TMVListKey TMVList::ExtractKey(TMVListKey aKey) {
    int position = IndexOf(aKey);
    if (position < 0) return 0;
    RemoveAt(position, cnExtracted);
    return aKey;
}

void TMVList::Clear() {
    while (!FItems.empty()) RemoveAt(Count() - 1, cnRemoved);
}

TMVListKey TMVList::First() const { return GetKey(0); }

TMVListKey TMVList::Last() const { return GetKey(Count() - 1); }

TMVListKey TMVList::GetKey(int aIndex) const { return GetItem(aIndex)->Key; }

void TMVList::SetKey(int aIndex, TMVListKey aKey) { GetItem(aIndex)->Key = aKey; }

TObject* TMVList::GetObject(int aIndex) const { return GetItem(aIndex)->Value; }

void TMVList::SetObject(int aIndex, TObject* aObject) { GetItem(aIndex)->Value = aObject; }

PMVListItem TMVList::GetItem(int aIndex) const {
    CheckIndex(aIndex);
    return FItems[static_cast<std::size_t>(aIndex)].get();
}

void TMVList::Exchange(int Index1, int Index2) {
    if (fSorted != soNone) throw EMVListError("Sorted MVList does not allow exchanging items");
    CheckIndex(Index1);
    CheckIndex(Index2);
    std::swap(FItems[static_cast<std::size_t>(Index1)], FItems[static_cast<std::size_t>(Index2)]);
}

// Rotates only the stretch between the two positions. With A, B, C, D, Move(0, 2) gives B, C, A, D
// and Move(2, 0) gives C, A, B, D.
void TMVList::Move(int CurIndex, int NewIndex) {
    if (fSorted != soNone) throw EMVListError("Sorted MVList does not allow moving items");
    CheckIndex(CurIndex);
    CheckIndex(NewIndex);
    auto first = FItems.begin();
    if (CurIndex < NewIndex)
        std::rotate(first + CurIndex, first + CurIndex + 1, first + NewIndex + 1);
    else
        std::rotate(first + NewIndex, first + CurIndex, first + CurIndex + 1);
}

void TMVList::DefaultSort(bool aAsc) {
    std::sort(FItems.begin(), FItems.end(), [aAsc](const auto& left, const auto& right) {
        return aAsc ? left->Key < right->Key : left->Key > right->Key;
    });
}

// The items are put in order before the mode changes, because Find relies on that order as soon as
// fSorted is set. Going back to soNone leaves the items where they are.
void TMVList::set_Sorted(TMVListSorted Value) {
    if (Value == fSorted) return;
    if (Value != soNone) DefaultSort(Value == soAscending);
    fSorted = Value;
}

// Copies keys and settings but neither the objects nor the ownership flag. Clear runs first, so
// removals go to the old handler and additions to the one taken from Source. InsertItem is used
// instead of Add to keep the source's order and repeated keys as they are.
void TMVList::Assign(const TMVList& Source) {
    if (&Source == this) return;
    Clear();
    fOnChange = Source.fOnChange;
    fDuplicates = Source.fDuplicates;
    fSorted = Source.fSorted;
    for (int i = 0; i < Source.Count(); ++i) InsertItem(i, Source.GetKey(i));
}

}  // namespace mv
