/*
 * Exercises TMVList, a list of unsigned keys that may each carry a TObject pointer, through its
 * sorting, duplicate, ownership and notification rules. Objects that count their live instances
 * reveal what the list destroyed, and change events recorded through its handler reveal what it
 * reported and in which order. Counters and event vectors are declared before the list that uses
 * them, because its destructor may still destroy objects and call the handler.
 */
#include "mvfhir/mvClasses.h"

#include <gtest/gtest.h>

#include <vector>

using namespace mv;

namespace {

// Counts its live instances so tests can see what the list destroyed.
class Tracked : public TObject {
public:
    // The counter is held by reference and must outlive every instance that uses it.
    explicit Tracked(int& live) : live_(live) { ++live_; }
    ~Tracked() override { --live_; }

private:
    int& live_;
};

// The key has 64 bits, matching the handler's parameter, so that large unsigned keys stay
// positive. The defaulted comparison lets whole event sequences be checked at once.
struct Event {
    std::int64_t key;
    TCollectionNotification action;
    bool operator==(const Event&) const = default;
};

std::vector<TMVListKey> Keys(const TMVList& list) {
    std::vector<TMVListKey> keys;
    for (int i = 0; i < list.Count(); ++i) keys.push_back(list.GetKey(i));
    return keys;
}

TEST(TMVList, SortedAscendingAndDescending) {
    TMVList ascending(false, dupIgnore, soAscending);
    for (TMVListKey k : {5u, 1u, 3u}) ascending.Add(k);
    EXPECT_EQ(Keys(ascending), (std::vector<TMVListKey>{1, 3, 5}));
    EXPECT_EQ(ascending.IndexOf(3), 1);
    EXPECT_EQ(ascending.IndexOf(4), -1);
    int index = -1;
    // When Find fails, it still sets the index to where the key would belong: 4 would go between 3
    // and 5 in {1, 3, 5}, at index 2. IndexOf reports the same miss as -1.
    EXPECT_FALSE(ascending.Find(4, index));
    EXPECT_EQ(index, 2);

    TMVList descending(false, dupIgnore, soDescending);
    for (TMVListKey k : {1u, 3u, 2u}) descending.Add(k);
    EXPECT_EQ(Keys(descending), (std::vector<TMVListKey>{3, 2, 1}));
    EXPECT_EQ(descending.IndexOf(1), 2);
}

TEST(TMVList, KeysCompareUnsignedAndReachTheHandlerAsPositive) {
    std::vector<Event> events;  // outlives the list, whose destructor still notifies
    TMVList list(false, dupIgnore, soAscending);
    list.set_OnChange([&](TMVList*, std::int64_t key, TCollectionNotification action) { events.push_back({key, action}); });
    // Read as signed 32-bit numbers, both of these keys would be negative and sort before 7.
    list.Add(0x80000000u);
    list.Add(0xFFFFFFFFu);
    list.Add(7);
    EXPECT_EQ(Keys(list), (std::vector<TMVListKey>{7, 0x80000000u, 0xFFFFFFFFu}));
    EXPECT_EQ(events[0], (Event{0x80000000LL, cnAdded}));
    EXPECT_EQ(events[1], (Event{0xFFFFFFFFLL, cnAdded}));
}

TEST(TMVList, DuplicatePolicies) {
    TMVList ignore(false, dupIgnore, soAscending);
    EXPECT_EQ(ignore.Add(4), 0);
    ignore.Add(9);
    // Adding a key that is already present returns the position of the existing item and leaves
    // the count alone.
    EXPECT_EQ(ignore.Add(4), 0);
    EXPECT_EQ(ignore.Count(), 2);

    TMVList error(false, dupError, soAscending);
    error.Add(4);
    try {
        error.Add(4);
        FAIL();
    } catch (const EMVListError& e) {
        EXPECT_STREQ(e.what(), "MVList does not allow duplicates");
    }
    EXPECT_EQ(error.Count(), 1);

    int live = 0;
    TMVList update(true, dupAddOrUpdate, soAscending);
    auto* first = new Tracked(live);
    auto* second = new Tracked(live);
    update.Add(4, first);
    // The list owns its objects, so updating key 4 destroys the first object and stores the second
    // at the same position.
    EXPECT_EQ(update.Add(4, second), 0);
    EXPECT_EQ(live, 1);
    EXPECT_EQ(update.GetObject(0), second);

    // The duplicate policy applies only to sorted lists: even dupError lets an unsorted list hold
    // 2 twice, and IndexOf then gives the first match.
    TMVList unsorted(false, dupError, soNone);
    unsorted.Add(2);
    unsorted.Add(1);
    unsorted.Add(2);
    EXPECT_EQ(unsorted.Count(), 3);
    EXPECT_EQ(unsorted.IndexOf(2), 0);
}

TEST(TMVList, ReplacedObjectOfAnOwningListIsDestroyedNotLeaked) {
    for (TMVDuplicates policy : {dupIgnore, dupAccept}) {
        int live = 0;
        {
            TMVList list(true, policy, soAscending);
            list.Add(1, new Tracked(live));
            // One of the two objects must go when the key is added again, or it would leak; the
            // count of 1 shows this without saying which one stays.
            list.Add(1, new Tracked(live));
            EXPECT_EQ(list.Count(), 1);
            EXPECT_EQ(live, 1);
            TObject* same = list.GetObject(0);
            // Adding the very object already stored must not destroy it, or the list would be left
            // with a dangling pointer.
            list.Add(1, same);
            EXPECT_EQ(live, 1);
        }
        EXPECT_EQ(live, 0);
    }
}

// AddOrUpdate destroys the object it replaces even in a list that does not own its objects, unless
// the same pointer is passed again. Clear does respect ownership, so the test has to delete the
// last object itself.
TEST(TMVList, AddOrUpdateDestroysTheReplacedObject) {
    int live = 0;
    TMVList list(false, dupIgnore, soAscending);
    auto* kept = new Tracked(live);
    list.AddOrUpdate(3, new Tracked(live));
    list.AddOrUpdate(3, kept);
    EXPECT_EQ(live, 1);
    EXPECT_EQ(list.GetObjectOfKey(3), kept);
    list.AddOrUpdate(3, kept);
    EXPECT_EQ(live, 1);
    list.Clear();
    EXPECT_EQ(live, 1);  // the list does not own its objects
    delete kept;
}

TEST(TMVList, TryGetValueInSortedAndUnsortedLists) {
    int live = 0;
    for (TMVListSorted sorted : {soNone, soAscending}) {
        TMVList list(true, dupIgnore, sorted);
        auto* object = new Tracked(live);
        list.Add(10);
        list.Add(20, object);
        TObject* found = nullptr;
        EXPECT_TRUE(list.TryGetValue(20, found));
        EXPECT_EQ(found, object);
        // A miss resets the output to null, so the pointer from the earlier successful lookup does
        // not linger.
        EXPECT_FALSE(list.TryGetValue(30, found));
        EXPECT_EQ(found, nullptr);
    }
    EXPECT_EQ(live, 0);
}

TEST(TMVList, RemoveDestroysOwnedObjectsExtractDoesNot) {
    int live = 0;
    std::vector<Event> events;  // outlives the list, whose destructor still notifies
    TMVList list(true, dupIgnore, soAscending);
    list.set_OnChange([&](TMVList*, std::int64_t key, TCollectionNotification action) { events.push_back({key, action}); });
    list.Add(1, new Tracked(live));
    auto* extracted = new Tracked(live);
    list.Add(2, extracted);
    auto* extractedByIndex = new Tracked(live);
    list.Add(3, extractedByIndex);

    // Remove returns the position the item had, while ExtractKey returns the key.
    EXPECT_EQ(list.Remove(1), 0);
    EXPECT_EQ(live, 2);
    EXPECT_EQ(list.ExtractKey(2), 2u);
    // With keys 1 and 2 gone, key 3 has moved to index 0. Extracting leaves the object alive and
    // makes the caller its owner, hence the two deletes below.
    EXPECT_EQ(list.Extract(0), 0);
    EXPECT_EQ(live, 2);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(events, (std::vector<Event>{{1, cnAdded}, {2, cnAdded}, {3, cnAdded},
                                          {1, cnRemoved}, {2, cnExtracted}, {3, cnExtracted}}));
    delete extracted;
    delete extractedByIndex;

    // Misses are reported differently: Remove gives -1, ExtractKey gives 0, and Extract accepts -1
    // quietly but throws for index 0 of an empty list.
    EXPECT_EQ(list.Remove(99), -1);
    EXPECT_EQ(list.ExtractKey(99), 0u);
    EXPECT_EQ(list.Extract(-1), 0);
    EXPECT_THROW(list.Extract(0), EArgumentOutOfRangeException);
}

TEST(TMVList, TheHandlerSeesARemovedItemWhileItIsStillThere) {
    int live = 0;
    std::vector<std::string> seen;
    {
        TMVList list(true, dupIgnore, soAscending);
        Tracked* first = new Tracked(live);
        list.Add(1, first);
        list.Add(2, new Tracked(live));
        // The handler runs before the item leaves the list, so it can still find the key, and both
        // the count and the live objects include it. Key 2 is reported by the destructor at the
        // end of the inner block, which means the list must still answer queries at that point.
        list.set_OnChange([&](TMVList* sender, std::int64_t key, TCollectionNotification action) {
            if (action != cnRemoved) return;
            int index = -1;
            const bool found = sender->Find(static_cast<TMVListKey>(key), index);
            seen.push_back(std::to_string(key) + (found ? " present" : " gone") + " count " +
                           std::to_string(sender->Count()) + " live " + std::to_string(live));
        });
        list.Remove(1);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1 present count 2 live 2", "2 present count 1 live 1"}));
    EXPECT_EQ(live, 0);
}

TEST(TMVList, DestructorAndClearDestroyOwnedObjectsWithNotification) {
    int live = 0;
    int removed = 0;
    {
        TMVList list(true);
        // Adding true or false to the counter counts just the cnRemoved events; both come from the
        // destructor at the closing brace.
        list.set_OnChange([&](TMVList*, std::int64_t, TCollectionNotification action) { removed += action == cnRemoved; });
        list.Add(1, new Tracked(live));
        list.Add(2, new Tracked(live));
    }
    EXPECT_EQ(live, 0);
    EXPECT_EQ(removed, 2);
}

TEST(TMVList, ExchangeAndMoveRefusedWhileSorted) {
    TMVList list(false, dupIgnore, soAscending);
    for (TMVListKey k : {1u, 2u, 3u}) list.Add(k);
    try {
        list.Exchange(0, 1);
        FAIL();
    } catch (const EMVListError& e) {
        EXPECT_STREQ(e.what(), "Sorted MVList does not allow exchanging items");
    }
    try {
        list.Move(0, 1);
        FAIL();
    } catch (const EMVListError& e) {
        EXPECT_STREQ(e.what(), "Sorted MVList does not allow moving items");
    }
    list.set_Sorted(soNone);
    list.Exchange(0, 2);
    EXPECT_EQ(Keys(list), (std::vector<TMVListKey>{3, 2, 1}));
    // The second argument is the item's final position: 3 moves from the front to index 2, giving
    // {2, 1, 3}, and the reverse call restores the order. An index equal to the count is out of
    // range here.
    list.Move(0, 2);
    EXPECT_EQ(Keys(list), (std::vector<TMVListKey>{2, 1, 3}));
    list.Move(2, 0);
    EXPECT_EQ(Keys(list), (std::vector<TMVListKey>{3, 2, 1}));
    EXPECT_THROW(list.Move(0, 3), EArgumentOutOfRangeException);
}

TEST(TMVList, SortingOnDemand) {
    TMVList list;
    for (TMVListKey k : {3u, 1u, 2u}) list.Add(k);
    // DefaultSort orders the items once, descending for false, and leaves the list unsorted.
    // set_Sorted sorts at once and turns the order into a rule; going back to soNone keeps the
    // items where they are.
    list.DefaultSort(false);
    EXPECT_EQ(Keys(list), (std::vector<TMVListKey>{3, 2, 1}));
    EXPECT_EQ(list.Sorted(), soNone);
    list.set_Sorted(soAscending);
    EXPECT_EQ(Keys(list), (std::vector<TMVListKey>{1, 2, 3}));
    list.set_Sorted(soNone);
    EXPECT_EQ(Keys(list), (std::vector<TMVListKey>{1, 2, 3}));
}

TEST(TMVList, InsertAtPositionOnlyWhenUnsorted) {
    TMVList list;
    list.Add(1);
    list.Add(3);
    list.Insert(1, 2);
    EXPECT_EQ(Keys(list), (std::vector<TMVListKey>{1, 2, 3}));
    // Inserting at an index equal to the count appends. Index 5 in a list of four is refused.
    list.Insert(3, 4);
    EXPECT_THROW(list.Insert(5, 9), EArgumentOutOfRangeException);

    TMVList sorted(false, dupIgnore, soAscending);
    sorted.Add(5);
    // A sorted list does not follow the requested index: 9 is asked for at 0 but lands after 5.
    sorted.Insert(0, 9);
    EXPECT_EQ(Keys(sorted), (std::vector<TMVListKey>{5, 9}));
}

TEST(TMVList, AssignCopiesKeysNotObjects) {
    int live = 0;
    TMVList source(true, dupError, soDescending);
    source.Add(1, new Tracked(live));
    source.Add(2, new Tracked(live));
    TMVList target(false);
    target.Add(77);
    // Assign discards the old content, here key 77, and takes over sort order and duplicate
    // policy. Objects and ownership stay with the source, so no object gets two owners.
    target.Assign(source);
    EXPECT_EQ(Keys(target), (std::vector<TMVListKey>{2, 1}));
    EXPECT_EQ(target.GetObject(0), nullptr);
    EXPECT_EQ(target.Sorted(), soDescending);
    EXPECT_EQ(target.Duplicates(), dupError);
    EXPECT_FALSE(target.OwnsObjects());
}

TEST(TMVList, PositionsOutOfRange) {
    TMVList list;
    // Wrapping each call in a function lets one loop check them all, and ADD_FAILURE, unlike FAIL,
    // carries on with the rest. Looking up the object of an absent key throws instead of returning
    // null.
    for (auto call : std::initializer_list<std::function<void()>>{
             [&] { list.First(); }, [&] { list.Last(); }, [&] { list.GetKey(0); },
             [&] { list.GetObject(-1); }, [&] { list.GetObjectOfKey(5); },
             [&] { list.SetObjectOfKey(5, nullptr); }}) {
        try {
            call();
            ADD_FAILURE();
        } catch (const EArgumentOutOfRangeException& e) {
            EXPECT_STREQ(e.what(), "Argument out of range");
        }
    }
}

TEST(TMVList, SetObjectNeitherDestroysNorNotifies) {
    int live = 0;
    int events = 0;
    auto* first = new Tracked(live);
    {
        TMVList list(true);
        list.Add(1, first);
        list.set_OnChange([&](TMVList*, std::int64_t, TCollectionNotification) { ++events; });
        // SetObject swaps the pointer without destroying the old object, even in an owning list.
        // Both are alive until the block ends; then the list destroys the new one, and the first
        // is left to the test.
        list.SetObject(0, new Tracked(live));
        EXPECT_EQ(live, 2);
        EXPECT_TRUE(list.ContainsObject(list.GetObject(0)));
        EXPECT_FALSE(list.ContainsObject(first));
        EXPECT_EQ(events, 0);
    }
    EXPECT_EQ(live, 1);
    delete first;
}

}  // namespace
