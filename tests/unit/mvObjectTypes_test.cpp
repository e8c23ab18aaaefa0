/*
 * Tests type definitions, the typed objects made from them and the registry that keeps
 * definitions. A definition holds an ordered list of items; a typed object can create missing
 * members when a lookup is forced; the registry finds a definition by a checksum of its id and
 * then compares the id itself. Small subclasses make hidden steps visible by building array
 * elements, counting how often members are made and counting destructions. Many tests keep a raw
 * pointer before moving ownership, to check later that the very same object is found.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mvfhir/mvObject.h"

using namespace mv;

namespace {

// A typed array whose elements are typed objects of its element type.
class TTestTypedArray : public TMVTypedArray {
public:
    // Called when a forced lookup needs an element the array lacks. The element takes over the
    // array's type, so it is typed from the start.
    std::unique_ptr<TMVValue> NewItem() override {
        auto item = std::make_unique<TMVTypedObject>();
        item->set_TypeObject(FType);
        return item;
    }
};

// Counts how often it was given its members.
class TTestTypedObject : public TMVTypedObject {
public:
    int implemented = 0;
    // Adding "inner" matters as much as counting: an object that has members is not implemented
    // again, so the counter stays at 1 on later lookups.
    void DoImplementType(TMVType*) override {
        ++implemented;
        SetString("inner", "made");
    }
};

// Counts destructions, so a test can see a replaced definition go.
class TCountedType : public TMVType {
public:
    TCountedType(const std::string& schema, const std::string& name, int& destroyed)
        : TMVType(schema, name), destroyed_(destroyed) {}
    ~TCountedType() override { ++destroyed_; }

private:
    // A reference to the test's own counter, which must therefore be declared before whatever owns
    // the definitions and outlive it.
    int& destroyed_;
};

TEST(TMVType, IdIsSchemaFollowedByName) {
    EXPECT_EQ(TMVType("", "Patient").Id(), "Patient");
    TMVType type("3__", "Patient");
    EXPECT_EQ(type.Id(), "3__Patient");
    EXPECT_EQ(type.AsJSON(), R"({"schema" : "3__", "name" : "Patient"})");
    type.set_BaseTypeName("DomainResource");
    EXPECT_EQ(type.BaseTypeName(), "DomainResource");
    EXPECT_EQ(type.Items().ParentNode(), &type);
}

TEST(TMVType, ItemOperations) {
    TMVType type("", "T");
    // AddItem with a text returns the type, so calls can be chained.
    type.AddItem(R"({"name" : "a", "min" : 0})")->AddItem(R"({"name" : "b"})");
    auto c = std::make_unique<TMVTypeItem>(R"({"name" : "c"})");
    type.AddItem(std::move(c));
    EXPECT_EQ(type.Items().Count(), 3);
    EXPECT_NE(type.GetItem("a"), nullptr);
    EXPECT_EQ(type.GetItem("A"), nullptr);  // item names compare exactly
    EXPECT_EQ(type.GetItem(1)->GetString("name"), "b");
    EXPECT_EQ(type.GetItem(3), nullptr);
    EXPECT_TRUE(type.Exists("c"));
    EXPECT_EQ(dynamic_cast<TMVTypeItem*>(type.GetItem("c"))->ItemIndex(), 2);
    EXPECT_EQ(TMVTypeItem().ItemIndex(), -1);

    // With three items, position 3 is already out of range: inserting does not append. The refused
    // item is handed back, so the caller still owns it and can insert it again below.
    auto refused = type.InsertItem(std::make_unique<TMVTypeItem>(R"({"name" : "x"})"), 3);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(type.Items().Count(), 3);
    // Null means the list took the item. The order is now x, a, b, c.
    EXPECT_EQ(type.InsertItem(std::move(refused), 0), nullptr);
    EXPECT_EQ(type.GetItem(0)->GetString("name"), "x");
    EXPECT_EQ(type.GetItem(0)->ParentNode(), &type.Items());
    // The form that takes a text gives no item back; at a position out of range it adds nothing.
    type.InsertItem(R"({"name" : "y"})", 9);
    EXPECT_FALSE(type.Exists("y"));

    EXPECT_EQ(type.UpdateItem("nobody", R"({"name" : "z"})"), &type);
    // Deleting returns the position the item had, or -1 when there is none. The list is a, b, c
    // again.
    EXPECT_EQ(type.DeleteItem("x"), 0);
    EXPECT_EQ(type.DeleteItem("x"), -1);
    EXPECT_EQ(type.DeleteItem(7), -1);
    // The item is taken out and put back at position 2: a, b, c becomes b, c, a.
    type.MoveItem(0, 2);
    EXPECT_EQ(type.GetItem(2)->GetString("name"), "a");
    // An invalid escape raises before the list changes. The count of 3 also shows that updating
    // "nobody" added no item.
    EXPECT_THROW(type.AddItem(R"({"name" : "\q"})"), EMVJSONError);
    EXPECT_EQ(type.Items().Count(), 3);
    EXPECT_THROW(type.Items().Add(R"({"bad" : "\u00ZZ"})"), EMVJSONError);
    EXPECT_EQ(type.Items().Count(), 3);
}

TEST(TMVType, CloneIsAPlainIndependentCopy) {
    TMVType base("", "Base");
    TMVType type("s_", "T");
    type.set_BaseTypeName("Base");
    type.set_BaseType(&base);
    type.SetInteger("extra", 7);
    for (const char* item : {R"({"name" : "a", "max" : -1})", R"({"name" : "b"})", R"({"name" : "c", "o" : {"p" : true}})"})
        type.AddItem(item);
    std::unique_ptr<TMVType> copy = type.Clone();
    EXPECT_EQ(typeid(*copy), typeid(TMVType));
    EXPECT_EQ(copy->AsJSON(), type.AsJSON());
    // The link to the base type is not copied, so whoever needs it on the copy must set it again.
    EXPECT_EQ(copy->BaseType(), nullptr);
    ASSERT_EQ(copy->Items().Count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(copy->GetItem(i)->AsJSON(), type.GetItem(i)->AsJSON());
    EXPECT_NE(copy->GetItem(0), type.GetItem(0));
}

TEST(TMVTypedObject, ForcedLookups) {
    TMVType elementType("", "Element");
    TMVTypedObject object;
    auto array = std::make_unique<TTestTypedArray>();
    array->set_TypeObject(&elementType);
    TTestTypedArray* list = array.get();
    object.SetArray("list", std::move(array));
    auto child = std::make_unique<TTestTypedObject>();
    TTestTypedObject* inner = child.get();
    object.SetObject("child", std::move(child));

    // Forcing cannot invent a member that nothing defines: the result is null and no empty member
    // is left behind.
    EXPECT_EQ(object.GetOrCreateObject("missing"), nullptr);
    EXPECT_EQ(object.Count(), 2);

    // Position 4 of an empty array creates a single element at position 0, not five.
    TMVValue* created = object.GetOrCreateArrayObject("list", 4);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(list->Count(), 1);
    EXPECT_EQ(created, list->GetItem(0));
    EXPECT_EQ(object.GetOrCreateArrayObject(0, 0), created);
    EXPECT_EQ(object.GetValue("list", true), created);  // no position: element 0
    EXPECT_EQ(list->Count(), 1);

    EXPECT_EQ(object.GetValue("child/inner", false), nullptr);
    EXPECT_EQ(inner->implemented, 0);
    // The child is empty, so the forced lookup first has it implemented and then finds "inner";
    // the unforced one above left it untouched.
    TMVValue* reached = object.GetValue("child/inner", true);
    ASSERT_NE(reached, nullptr);
    EXPECT_EQ(reached->AsString(), "made");
    EXPECT_EQ(inner->implemented, 1);
    object.GetValue("child/inner", true);
    EXPECT_EQ(inner->implemented, 1);  // has members now: not implemented again
    EXPECT_EQ(object.GetPair("child/inner", true)->Name(), "inner");
}

TEST(TMVTypedObject, ReplacingValueKeepsItsMemberDefinition) {
    TMVTypedObject definition;
    TMVTypedObject object;
    auto member = std::make_unique<TMVTypedObject>();
    member->set_ItemDefinition(&definition);
    object.SetObject("m", std::move(member));
    auto replacement = std::make_unique<TMVTypedObject>();
    TMVTypedObject* stored = replacement.get();
    // Member names match without regard to case, unlike item names, so "M" replaces "m". The
    // definition passes from the old value to the new one, which had none.
    object.SetObject("M", std::move(replacement));
    EXPECT_EQ(object.Count(), 1);
    EXPECT_EQ(object.GetObject("m"), stored);
    EXPECT_EQ(stored->ItemDefinition(), &definition);
}

TEST(TMVLibraryHelper, RegistersByCrcOfId) {
    int destroyed = 0;
    {
        TMVLibraryHelper registry;
        registry.AddDefinition(std::make_unique<TCountedType>("3__", "Patient", destroyed));
        auto* second = new TCountedType("3__", "Patient", destroyed);
        // The same id again replaces the entry in the list, so lookups give the second definition
        // from now on.
        registry.AddDefinition(std::unique_ptr<TMVType>(second));
        EXPECT_EQ(registry.DefinitionList().Count(), 1);
        // The replaced definition stays alive for the objects made from it.
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(registry.FindDefinition("3__Patient"), second);
        EXPECT_EQ(registry.FindDefinition("3__patient"), nullptr);
        EXPECT_EQ(registry.FindDefinition("never"), nullptr);
        // The standard check value of CRC-32C for the digits 1 to 9, which pins down the checksum
        // variant.
        EXPECT_EQ(TMVLibraryHelper::DefinitionKey("123456789"), 0xE3069283u);
    }
    // Both the current and the replaced definition go with the registry, not before.
    EXPECT_EQ(destroyed, 2);
}

TEST(TMVLibraryHelper, AnotherIdWithTheSameChecksumIsNeitherFoundNorRegistered) {
    // "3__Zz356ULxZ" has the CRC-32C of "3__Patient"; non-ASCII characters
    // count as '?' in the checksum.
    struct Case {
        const char* forged;
        const char* real;
    };
    // In the second pair the two bytes C3 A4 are one character and count as a single '?', so both
    // names give the same checksum.
    const Case cases[] = {{"Zz356ULxZ", "Patient"}, {"P\xC3\xA4tient", "P?tient"}};
    for (const Case& c : cases) {
        int destroyed = 0;
        TMVLibraryHelper registry;
        auto* real = new TCountedType("3__", c.real, destroyed);
        registry.AddDefinition(std::unique_ptr<TMVType>(real));
        const std::string forged = std::string("3__") + c.forged;
        // Without equal keys the lookup below would fail for the simple reason that nothing is
        // stored there, and would prove nothing.
        ASSERT_EQ(TMVLibraryHelper::DefinitionKey(forged), TMVLibraryHelper::DefinitionKey(real->Id())) << c.forged;
        EXPECT_EQ(registry.FindDefinition(forged), nullptr) << c.forged;
        // KeyHolder names the other id that occupies the key; for the id registered there it gives
        // an empty text.
        EXPECT_EQ(registry.KeyHolder(forged), real->Id()) << c.forged;
        EXPECT_EQ(registry.KeyHolder(real->Id()), "") << c.forged;
        try {
            registry.AddDefinition(std::make_unique<TCountedType>("3__", c.forged, destroyed));
            ADD_FAILURE() << c.forged << " was registered";
        } catch (const EMVError& e) {
            EXPECT_NE(std::string(e.what()).find(forged), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(real->Id()), std::string::npos) << e.what();
        }
        // The definition was moved into the call, so it is destroyed when the call raises, while
        // the registered one stays.
        EXPECT_EQ(destroyed, 1) << c.forged;  // the refused one
        EXPECT_EQ(registry.FindDefinition(real->Id()), real) << c.forged;
        EXPECT_EQ(registry.DefinitionList().Count(), 1) << c.forged;
    }
}

TEST(TMVLibraryHelper, LoadFromFileOfThePlainRegistry) {
    TMVLibraryHelper registry;
    auto path = std::filesystem::temp_directory_path() / "mvfhir_plain_registry.bin";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before it is loaded.
    std::ofstream(path) << "[]";
    EXPECT_TRUE(registry.LoadFromFile(path.string()));
    EXPECT_EQ(registry.DefinitionList().Count(), 0);
    std::filesystem::remove(path);
    // A missing file raises instead of returning false.
    EXPECT_THROW(registry.LoadFromFile("/nonexistent/definitions.mvl"), EMVError);
}

}  // namespace
