/*
 * Exercises the mv value tree from three sides: values, pairs, arrays and objects built by hand,
 * JSON text that ParseJSON turns into such a tree and AsJSON writes back, and slash-separated
 * paths that look up or store values in it. Containers own their values through std::unique_ptr,
 * so many checks hold a raw pointer to tell whether a value object was kept, moved or replaced.
 * Setters that cannot place a value hand it back, and nullptr from them means it was taken.
 * Methods taking an int count from 0, while digits inside a path or name text count from 1.
 */
#include "mvfhir/mvObject.h"

#include <gtest/gtest.h>
#include <string_view>
#include <tuple>
#include <utility>

using namespace mv;

namespace {

// Narrows the parsed container to an object and passes ownership on. dynamic_cast gives null both
// when ParseJSON returned nothing and when it returned an array, so either case yields nullptr and
// the unique_ptr still frees the value. Parse exceptions pass through to the test.
std::unique_ptr<TMVObject> ReadObject(std::string_view text) {
    std::size_t position = 0;
    auto value = ParseJSON(text, position);
    auto* object = dynamic_cast<TMVObject*>(value.get());
    if (!object) return nullptr;
    // Ownership is let go after the cast has succeeded. Without this, two unique_ptrs would delete
    // the same object.
    value.release();
    return std::unique_ptr<TMVObject>(object);
}

// A scalar gives its text form, but asking it for another numeric kind yields zero and not a
// converted number: integer 42 gives AsFloat 0.0, and 0.1 gives AsInteger 0.
TEST(TMVValue, ScalarsConvertOnlyThroughText) {
    TMVValueInteger integer(42);
    EXPECT_EQ(integer.AsString(), "42");
    EXPECT_EQ(integer.AsFloat(), 0.0);
    EXPECT_EQ(integer.ValueType(), vtInteger);
    EXPECT_FALSE(integer.IsNull());

    TMVValueBoolean boolean(true);
    // Text is compared with its case: the value starts as true, and "True" turns it into false,
    // while "true" sets it again.
    boolean.set_AsString("True");
    EXPECT_FALSE(boolean.AsBoolean());
    boolean.set_AsString("true");
    EXPECT_TRUE(boolean.AsBoolean());

    TMVValueFloat number(0.1);
    EXPECT_EQ(number.AsString(), "0.1");
    EXPECT_EQ(number.AsInteger(), 0);

    // Without a number the value reports vtString and is null, and Create on it gives a value that
    // also reports vtString. Code that switches on ValueType must not expect vtInteger from the
    // class alone.
    TMVValueInteger empty;
    EXPECT_EQ(empty.ValueType(), vtString);
    EXPECT_TRUE(empty.IsNull());
    EXPECT_EQ(empty.Create()->ValueType(), vtString);

    TMVValueString text("kept");
    // SetNull marks the value as null without erasing its text. AsString therefore still returns
    // "kept", although the JSON form has become "{}".
    text.SetNull();
    EXPECT_TRUE(text.IsNull());
    EXPECT_EQ(text.AsString(), "kept");
    EXPECT_EQ(text.AsJSON(), "{}");
}

TEST(TMVValue, BadTextLeavesNumbersUnchanged) {
    TMVValueInteger integer(7);
    // The text has to be converted in full before the stored number changes, so a failed
    // assignment leaves 7 in place.
    EXPECT_THROW(integer.set_AsString("seven"), EConvertError);
    EXPECT_EQ(integer.AsInteger(), 7);
    TMVValueFloat number(1.5);
    try {
        // A comma is refused as decimal separator, and the message quotes the offending text. A
        // try block is used here because EXPECT_THROW checks the exception class but not its
        // message.
        number.set_AsString("1,5");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'1,5' is not a valid floating point value");
    }
    EXPECT_EQ(number.AsFloat(), 1.5);
}

TEST(TMVObject, NewObjectAndArrayAreNullAndEmpty) {
    TMVObject object;
    EXPECT_EQ(object.Count(), 0);
    EXPECT_TRUE(object.IsNull());
    EXPECT_EQ(object.AsJSON(), "{}");
    TMVArray array;
    EXPECT_TRUE(array.IsNull());
    EXPECT_EQ(array.AsJSON(), "[]");
    // Having a member is not enough to stop being null: the added array is itself null and empty,
    // so the object stays null until the string member arrives.
    object.SetArray("e", std::make_unique<TMVArray>());
    EXPECT_TRUE(object.IsNull());
    object.SetString("s", "x");
    EXPECT_FALSE(object.IsNull());
}

TEST(TMVObject, NamesMatchIgnoringAsciiCase) {
    TMVObject object;
    object.SetString("a", "x");
    // Kept to tell an update in place from a replacement, which the text alone could not show.
    TMVValue* stored = object.GetObject("a");
    object.SetString("A", "y");
    EXPECT_EQ(object.Count(), 1);
    EXPECT_EQ(object.GetNames(0), "a");
    EXPECT_EQ(object.GetString("A"), "y");
    EXPECT_EQ(object.GetObject("a"), stored);  // same value object, new text
    // GetNameIndex compares the exact spelling, unlike the lookups above. The member keeps the
    // spelling it was created with, so "a" is found at 0 and "A" gives -1.
    EXPECT_EQ(object.GetNameIndex("A"), -1);
    EXPECT_EQ(object.GetNameIndex("a"), 0);
    object.SetString("\xC3\xA9", "e-acute");
    EXPECT_EQ(object.GetObject("\xC3\x89"), nullptr);  // only ASCII letters fold

    // A string value cannot hold an integer kind, so the member gets a new value object under its
    // old name. Pointers taken earlier from GetObject must not be used after such a change.
    object.SetInteger("a", 5);
    EXPECT_NE(object.GetObject("a"), stored);
    EXPECT_EQ(object.GetInteger("a"), 5);
    EXPECT_EQ(object.GetFloat("a"), 0.0);
    EXPECT_EQ(object.GetInteger("missing"), 0);
    EXPECT_EQ(object.GetString("missing"), "");
}

TEST(TMVObject, AddPairKeepsDuplicatesAndPositionsPickMembers) {
    TMVObject object;
    object.SetString("first", "1");
    // AddPair appends without looking for an equal name, so "dup" and "DUP" sit side by side. A
    // lookup by name then stops at the first match, which is "a".
    object.AddPair(std::make_unique<TMVPair>("dup", std::make_unique<TMVValueString>("a")));
    object.AddPair(std::make_unique<TMVPair>("DUP", std::make_unique<TMVValueString>("b")));
    EXPECT_EQ(object.Count(), 3);
    EXPECT_EQ(object.GetString("dup"), "a");
    // No member is called "2", so the digits are taken as a position counted from 1 and pick the
    // second member. "0" lies before the first position and finds nothing.
    EXPECT_EQ(object.GetObject("2")->AsString(), "a");
    EXPECT_EQ(object.GetObject("0"), nullptr);
    EXPECT_EQ(object.GetObject("2")->ParentNode(), &object);
    // The index counts from 0 here. Renaming changes the name alone, so the value "1" is found
    // under the new name.
    object.SetNames(0, "renamed");
    EXPECT_EQ(object.GetString("renamed"), "1");
}

TEST(TMVPair, WritingValueDestroysOldAndHandsOverParent) {
    TMVObject object;
    object.SetString("a", "x");
    TMVPair* pair = object.GetPair("a");
    auto replacement = std::make_unique<TMVValueInteger>(3);
    // Taken before the move, which leaves the unique_ptr empty. The checks below need the address
    // to prove that this same object now belongs to the tree and has the object as its parent.
    TMVValue* raw = replacement.get();
    pair->set_Value(std::move(replacement));
    EXPECT_EQ(raw->ParentNode(), &object);
    EXPECT_EQ(object.GetInteger("a"), 3);
    // For this call a second unique_ptr names an object that the pair already owns. set_Value has
    // to recognise its own value and drop the extra ownership; destroying the old value first
    // would leave the pair holding a dead pointer.
    pair->set_Value(std::unique_ptr<TMVValue>(raw));  // the value it holds: nothing changes
    EXPECT_EQ(object.GetObject("a"), raw);
}

TEST(TMVArray, PositionsOutsideTheArrayChangeNothing) {
    TMVArray array;
    array.AddItem(std::make_unique<TMVValueString>("a"));
    array.AddItem(std::make_unique<TMVValueString>("b"));

    std::unique_ptr<TMVValue> refused = std::make_unique<TMVValueString>("z");
    // With two items the valid positions are 0 and 1, so inserting at 2 is refused and does not
    // append; AddItem does that. The value comes back through the return value, and assigning it
    // to the same variable keeps it alive for another try.
    refused = array.InsertItem(2, std::move(refused));
    ASSERT_NE(refused, nullptr);  // handed back
    refused = array.SetItem(-1, std::move(refused));
    ASSERT_NE(refused, nullptr);
    // Delete returns the position it removed, or -1 when there is no such item.
    EXPECT_EQ(array.Delete(5), -1);

    TMVValue* inserted = refused.get();
    // A null result means the array took the value. Inserting at 0 shifts "a" and "b" up by one.
    EXPECT_EQ(array.InsertItem(0, std::move(refused)), nullptr);
    EXPECT_EQ(inserted->ParentNode(), &array);
    EXPECT_EQ(array.AsStringArray(), (TArrayOfString{"z", "a", "b"}));

    auto replacement = std::make_unique<TMVValueString>("y");
    TMVValue* replaced = replacement.get();
    // SetItem overwrites where InsertItem shifts: position 1 held "a" and now holds "y", and the
    // count stays at 3.
    EXPECT_EQ(array.SetItem(1, std::move(replacement)), nullptr);
    EXPECT_EQ(replaced->ParentNode(), &array);
    EXPECT_EQ(array.AsStringArray(), (TArrayOfString{"z", "y", "b"}));

    // The target is the position the item has afterwards: "z" leaves 0, the others close up, and
    // it ends at 2. A target outside the array raises an exception, where InsertItem, SetItem and
    // Delete report it through their results.
    array.Move(0, 2);
    EXPECT_EQ(array.AsStringArray(), (TArrayOfString{"y", "b", "z"}));
    EXPECT_THROW(array.Move(0, 3), EArgumentOutOfRangeException);
    EXPECT_TRUE(array.Contains("b", true));
    EXPECT_FALSE(array.Contains("B", false));
    EXPECT_EQ(array.Delete(0), 0);
    array.Clear();
    EXPECT_EQ(array.Count(), 0);
}

TEST(TMVObject, SetArrayObjectCreatesAppendsAndReplaces) {
    TMVObject object;
    // The missing member is created as an array. Index 7 is past its end, so the item is appended
    // at 0 with no filler items before it. The same happens with index 5 on a list of one, while
    // index 0 exists and is overwritten.
    object.SetArrayObject("list", 7, std::make_unique<TMVValueString>("a"));
    ASSERT_NE(object.GetArray("list"), nullptr);
    EXPECT_EQ(object.GetArrayLen("list"), 1);
    object.SetArrayObject("list", 5, std::make_unique<TMVValueString>("b"));
    object.SetArrayObject("list", 0, std::make_unique<TMVValueString>("c"));
    EXPECT_EQ(object.GetArray("list")->AsStringArray(), (TArrayOfString{"c", "b"}));
    EXPECT_EQ(object.GetArrayLen(0), 2);

    object.SetString("text", "x");
    // The first argument is now a member position from 0, so 1 is "text". That member is a string
    // and not an array, so the value is refused and returned. It is then used again on member 0,
    // where index 9 appends it as the third item.
    auto kept = object.SetArrayObject(1, 0, std::make_unique<TMVValueString>("d"));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->AsString(), "d");
    EXPECT_EQ(object.SetArrayObject(0, 9, std::move(kept)), nullptr);
    EXPECT_EQ(object.GetArrayLen("list"), 3);
}

// ---- JSON reader and writer ----

TEST(JSON, ReadThenWriteGivesTheSameText) {
    // The writer puts " : " after names and ", " between members, but a bare comma between array
    // items. The first texts already follow that form, so they can be compared character by
    // character.
    const std::string texts[] = {
        R"({"a" : "x", "n" : -12, "f" : 2.5, "b" : true, "l" : [1,"y",{}], "o" : {"p" : false}})",
        R"({"e" : [], "o" : {}})",
        R"({"big" : 3000000000, "neg" : -9223372036854775808, "tiny" : 1E-007, "huge" : 1E020})",
        R"({"esc\"aped" : "back\\slash\nline\ttab\u0001"})",
        R"({"utf8" : "caf)" "\xC3\xA9" R"( \u00e9 ok"})",
    };
    for (const auto& text : texts) {
        auto object = ReadObject(text);
        ASSERT_NE(object, nullptr) << text;
        std::string written = object->AsJSON();
        auto again = ReadObject(written);
        EXPECT_EQ(again->AsJSON(), written) << text;
    }
    // These three must survive the first pass unchanged too. The third holds an integer beyond 32
    // bits, the smallest 64-bit integer and floats with padded exponents.
    EXPECT_EQ(ReadObject(texts[0])->AsJSON(), texts[0]);
    EXPECT_EQ(ReadObject(texts[1])->AsJSON(), texts[1]);
    EXPECT_EQ(ReadObject(texts[2])->AsJSON(), texts[2]);
}

TEST(JSON, ReadsKindsInOrder) {
    // Spaces before the opening bracket and words after the closing one do not disturb the read.
    auto object = ReadObject(R"(  {"a":"x","n":-12,"f":2.5,"b":true,"l":[1,"y",{}],"o":{"p":false}} trailing)");
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->Count(), 6);
    // In the order of the members in the text, so index i also proves that reading keeps that
    // order.
    const TMVValueType kinds[] = {vtString, vtInteger, vtFloat, vtBoolean, vtArray, vtObject};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(object->GetPair(i)->Value()->ValueType(), kinds[i]) << i;
    EXPECT_EQ(object->GetInteger("n"), -12);
    EXPECT_EQ(object->GetFloat("f"), 2.5);
    TMVArray* list = object->GetArray("l");
    ASSERT_EQ(list->Count(), 3);
    EXPECT_EQ(list->GetItem(0)->AsInteger(), 1);
    EXPECT_EQ(list->GetItem(2)->ValueType(), vtObject);
    // The parent is the container directly around the item: the list, not the object that holds
    // the list.
    EXPECT_EQ(list->GetItem(2)->ParentNode(), list);
    EXPECT_EQ(object->GetValue("o/p")->AsBoolean(), false);
}

// One input and the JSON text expected from the container read out of it.
struct ReadCase {
    const char* text;
    const char* written;  // nullptr: no container read
};

// The reader skips leading text up to an opening bracket and stops at the matching closing one.
// Surplus commas add nothing. "tru" and "trueX" read as false, while null and "nothing" drop the
// whole member. With a comma missing after "x", the pair "b" is lost but "a" and "c" stay. A lone
// surrogate escape becomes U+FFFD, and a proper pair becomes one four-byte character.
TEST(JSON, LenientReadingCases) {
    const ReadCase cases[] = {
        {R"({"s" : "{}[],: \t"})", R"({"s" : "{}[],: \t"})"},
        {R"({"k{[,:]}" : 1})", R"({"k{[,:]}" : 1})"},
        {R"({"s" : "a\u0041\n"})", R"({"s" : "aA\n"})"},
        {R"({"b" : tru})", R"({"b" : false})"},
        {R"({"b" : trueX, "c" : false})", R"({"b" : false, "c" : false})"},
        {R"(junk {"a" : 1} {"ignored" : 2})", R"({"a" : 1})"},
        {R"({"a" : 1} {"unfinished)", R"({"a" : 1})"},
        {R"([1, "x"] [)", R"([1,"x"])"},
        {R"({"a" : 1,})", R"({"a" : 1})"},
        {R"([1,2,])", R"([1,2])"},
        {R"({"a" : 1,, "b" : 2})", R"({"a" : 1, "b" : 2})"},
        {R"({"f" : 1.5e3})", R"({"f" : 1.5e3})"},
        {R"({"e" : 1e5, "x" : -2E-2})", R"({"e" : 1e5, "x" : -2E-2})"},
        {R"({"a" : null, "b" : 1})", R"({"b" : 1})"},
        {R"({"a" : [null, 1, null], "b" : "x"})", R"({"a" : [1], "b" : "x"})"},
        {R"({"a" : nothing, "b" : "kept"})", R"({"b" : "kept"})"},
        {R"({"a" : "x" "b" : "y", "c" : 3})", R"({"a" : "x", "c" : 3})"},
        {R"([[1,2],[3]])", R"([[1,2],[3]])"},
        {R"({"pair" : "\uD83D\uDE00", "lone" : "\uD83D!", "low" : "\uDE00"})",
         "{\"pair\" : \"\xF0\x9F\x98\x80\", \"lone\" : \"\xEF\xBF\xBD!\", \"low\" : \"\xEF\xBF\xBD\"}"},
        {"42", nullptr},
        {"", nullptr},
        {"} {\"a\" : 1}", nullptr},
    };
    for (const auto& c : cases) {
        std::size_t position = 0;
        auto value = ParseJSON(c.text, position);
        // No container is a null result and not an exception: "42" has no bracket, and a closing
        // bracket met first ends the search before the object behind it. The loop must move on,
        // because the checks below use the value.
        if (!c.written) {
            EXPECT_EQ(value, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(value, nullptr) << c.text;
        EXPECT_EQ(value->AsJSON(), c.written) << c.text;
    }
}

TEST(JSON, TextPositionNamesByteLineAndColumn) {
    // Offsets count from 0, lines and columns from 1. In "a\r\n\nbc" offset 6 is the end of the
    // text: two line feeds come before it, the third line starts at byte 4, and 6 - 4 + 1 gives
    // column 3. The carriage return does not start a line of its own.
    const std::tuple<std::string_view, std::size_t, const char*> cases[] = {
        {"", 0, "byte 0 (line 1, column 1)"},
        {"abc", 3, "byte 3 (line 1, column 4)"},
        {"ab\ncd", 2, "byte 2 (line 1, column 3)"},  // the line break itself
        {"ab\ncd", 3, "byte 3 (line 2, column 1)"},
        {"a\r\n\nbc", 6, "byte 6 (line 3, column 3)"},
        {"ab", 5, "byte 5 (line 1, column 6)"},  // past the end: counted as far as the text goes
    };
    for (const auto& [text, offset, expected] : cases) EXPECT_EQ(TextPosition(text, offset), expected) << text;
}

TEST(JSON, TextEndingBeforeTheClosingBracketRaises) {
    // The message names the innermost piece still open and the place where the text ran out. In
    // the text ending in "[[" that is an array at byte 17, although objects around it are open
    // too. The last two cases pass a length because a zero byte ends the JSON text early: the
    // bracket behind it does not count, and the position reported is that of the zero byte.
    const std::pair<std::string_view, const char*> cases[] = {
        {"[1", "an array at byte 2 (line 1, column 3)"},
        {R"({"a":"a)", "a string at byte 7 (line 1, column 8)"},
        {R"({"a":)", "an object at byte 5 (line 1, column 6)"},
        {"[{", "an object at byte 2 (line 1, column 3)"},
        {R"({"a":[1,2)", "an array at byte 9 (line 1, column 10)"},
        {R"(["a\)", "a string at byte 4 (line 1, column 5)"},
        {R"({"a)", "a string at byte 3 (line 1, column 4)"},
        {R"({"a\u00)", "a string at byte 7 (line 1, column 8)"},
        {R"({"a" : "x")", "an object at byte 10 (line 1, column 11)"},
        {R"({"a" : {})", "an object at byte 9 (line 1, column 10)"},
        {R"(["x", tru)", "an array at byte 9 (line 1, column 10)"},
        {R"({"a" : [{"b" : [[)", "an array at byte 17 (line 1, column 18)"},
        {"{\n  \"a\" : \"x\",\n  \"n\" : 12", "an object at byte 25 (line 3, column 11)"},
        {std::string_view("{\"a\" : 1, \"b\" : 2\0}", 19), "an object at byte 17 (line 1, column 18)"},
        {std::string_view("[\"ab\0\"]", 7), "a string at byte 4 (line 1, column 5)"},
    };
    for (const auto& [text, where] : cases) {
        std::size_t position = 0;
        try {
            ParseJSON(text, position);
            // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test at once.
            ADD_FAILURE() << text;
        } catch (const EMVJSONError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("JSON text ends inside ") + where) << text;
        }
    }
}

TEST(JSON, MembersReadBeforeTheTextEndsStay) {
    TMVObject object;
    // "a" was stored as soon as it was complete. The text stops right after 12, before anything
    // ends the number, so "n" is not added, and nothing already stored is undone.
    EXPECT_THROW(object.set_AsJSON(R"({"a" : "x", "n" : 12)"), EMVJSONError);
    EXPECT_EQ(object.AsJSON(), R"({"a" : "x"})");
}

TEST(JSON, FloatsKeepTheTextTheyWereReadFrom) {
    // Formatting the doubles again would lose this spelling: 2.50 would shorten to 2.5, and
    // 66.899999999999991 rounds to 66.9 at fifteen digits. "c" is above the 64-bit integer limit,
    // so it is read as a float and its digits survive through the source text.
    auto object = ReadObject(R"({"a":2.50,"b":[66.899999999999991,1.0e2],"c":12345678901234567890})");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->AsJSON(), R"({"a" : 2.50, "b" : [66.899999999999991,1.0e2], "c" : 12345678901234567890})");
    EXPECT_EQ(object->GetFloat("a"), 2.5);
    EXPECT_EQ(object->GetString("a"), "2.50");
    EXPECT_EQ(object->GetArray("b")->GetItem(1)->AsFloat(), 100.0);
    TMVValue* big = object->GetObject("c");
    EXPECT_EQ(big->ValueType(), vtFloat);
    EXPECT_EQ(big->AsFloat(), 12345678901234567890.0);

    auto* number = dynamic_cast<TMVValueFloat*>(object->GetObject("a"));
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->SourceText(), "2.50");
    // Assigning drops the source text even when the number is the same, so the value is formatted
    // afresh from here on.
    number->set_AsFloat(2.5);
    EXPECT_EQ(number->SourceText(), "");
    EXPECT_EQ(number->AsString(), "2.5");
    auto* list = object->GetArray("b");
    // Assigning text drops it as well: "1.0e2" is converted to a number and comes out as 100. The
    // untouched neighbour still shows its original digits.
    list->GetItem(1)->set_AsString("1.0e2");
    EXPECT_EQ(dynamic_cast<TMVValueFloat*>(list->GetItem(1))->SourceText(), "");
    EXPECT_EQ(object->AsJSON(), R"({"a" : 2.5, "b" : [66.899999999999991,100], "c" : 12345678901234567890})");

    EXPECT_EQ(TMVValueFloat(0.5).SourceText(), "");
    // The second constructor argument becomes the source text and is returned as it stands, where
    // 0.5 alone would be formatted from the number.
    EXPECT_EQ(TMVValueFloat(0.5, "5e-1").AsString(), "5e-1");
}

TEST(JSON, IntegerTokensBeyondInt64BecomeFloats) {
    struct NumberCase {
        const char* token;
        TMVValueType type;
    };
    // The pairs sit on both sides of the 64-bit limits: one step past either end turns the value
    // into a float without raising an error.
    const NumberCase cases[] = {
        {"9223372036854775807", vtInteger},
        {"9223372036854775808", vtFloat},
        {"-9223372036854775808", vtInteger},
        {"-9223372036854775809", vtFloat},
        {"-99999999999999999999", vtFloat},
    };
    for (const auto& c : cases) {
        // The token goes in once as a member and once as an array item, so both places must choose
        // the same type. Whole-text equality then shows that no digit was lost in the float cases.
        const std::string text = std::string("{\"n\" : ") + c.token + ", \"l\" : [" + c.token + "]}";
        auto object = ReadObject(text);
        ASSERT_NE(object, nullptr) << text;
        EXPECT_EQ(object->GetObject("n")->ValueType(), c.type) << text;
        EXPECT_EQ(object->GetArray("l")->GetItem(0)->ValueType(), c.type) << text;
        EXPECT_EQ(object->AsJSON(), text);
    }
    // Doubles near this size are 16384 apart, so the token rounds to exactly -1e20.
    EXPECT_EQ(ReadObject(R"({"n" : -99999999999999999999})")->GetFloat("n"), -1e20);
}

TEST(JSON, KeptNullsHoldTheirPlaces) {
    TMVJSONReadOptions keep;
    keep.KeepNulls = true;
    std::size_t position = 0;
    // With the nulls kept, the object stays at index 1. The default options would drop the null
    // and move the object to index 0, which matters where positions carry meaning.
    auto array = ParseJSON(R"([null, {"a":1}])", position, keep);
    ASSERT_NE(array, nullptr);
    auto* items = dynamic_cast<TMVArray*>(array.get());
    ASSERT_EQ(items->Count(), 2);
    EXPECT_TRUE(items->GetItem(0)->IsNull());
    EXPECT_EQ(items->GetItem(0)->ValueType(), vtNull);
    EXPECT_EQ(items->GetItem(1)->ValueType(), vtObject);

    // Nested containers read with the same options; other bare words are
    // still skipped.
    const char* text = R"({"a" : null, "b" : [1, null, {"c" : null}], "d" : nullx, "e" : nothing, "f" : 2})";
    TMVObject kept;
    // ParseJSON reads from this position and also writes it, so it must go back to 0 before
    // another text is read.
    position = 0;
    // Given a target, ParseJSON fills it and returns its address, so ownership stays with the
    // caller. "nullx" is not the word null, so "d" is left out even with KeepNulls set.
    EXPECT_EQ(ParseJSON(text, position, kept, keep), &kept);
    EXPECT_EQ(kept.AsJSON(), R"({"a" : null, "b" : [1,null,{"c" : null}], "f" : 2})");
    EXPECT_EQ(kept.GetObject("a")->ValueType(), vtNull);

    TMVObject skipped;
    position = 0;
    ParseJSON(text, position, skipped);
    EXPECT_EQ(skipped.AsJSON(), R"({"b" : [1,{}], "f" : 2})");
}

TEST(JSON, PositionIsLeftOnTheClosingBracket) {
    std::string text = R"(xx{"a" : {"b" : 1}}yy)";
    std::size_t position = 0;
    auto value = ParseJSON(text, position);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(text[position], '}');
    // The inner object closes at byte 17 and the outer one at 18, both with the same character, so
    // the number is needed to tell them apart. A caller that reads on must first step past this
    // bracket.
    EXPECT_EQ(position, text.size() - 3);
}

TEST(JSON, ErrorsCarryTheirMessages) {
    // A number token is taken whole up to the next delimiter and then converted, so the message
    // quotes all of it. A decimal point makes it a float, as in 1.2.3. Twenty nines followed by x
    // are reported as a bad integer, since becoming a float needs digits that are valid in the
    // first place.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"a" : "\q"})", "Invalid character \"q\" after escape"},
        {R"({"a" : "\u12G4"})", "Invalid unicode hex character \"G\""},
        {R"({"a" : 12x})", "'12x' is not a valid integer value"},
        {R"({"a" : 1.2.3})", "'1.2.3' is not a valid floating point value"},
        {R"({"a" : -})", "'-' is not a valid integer value"},
        {R"({"a" : [99999999999999999999x]})", "'99999999999999999999x' is not a valid integer value"},
        {R"({"a" : 1-2})", "'1-2' is not a valid integer value"},
    };
    for (const auto& [text, message] : cases) {
        try {
            ReadObject(text);
            ADD_FAILURE() << text;
        } catch (const EMVError& e) {
            EXPECT_STREQ(e.what(), message) << text;
        }
    }
}

TEST(JSON, TargetMustBeOfTheRightClass) {
    TMVObject object;
    TMVArray array;
    std::size_t position = 0;
    try {
        // The opening bracket in the text decides which class is needed. A target of the other
        // class raises an error, where finding no container at all gives null.
        ParseJSON("[1]", position, object);
        FAIL();
    } catch (const EMVJSONError& e) {
        EXPECT_STREQ(e.what(), "Type invalid! must be TMVArray class type");
    }
    position = 0;
    try {
        ParseJSON("{}", position, array);
        FAIL();
    } catch (const EMVJSONError& e) {
        EXPECT_STREQ(e.what(), "Type invalid! must be TMVObject class type");
    }
}

TEST(JSON, ReadingIntoAnObjectUpdatesThroughItsSetters) {
    TMVObject object;
    object.SetString("A", "x");
    object.SetString("z", "kept");
    TMVValue* original = object.GetObject("A");
    // Reading merges into what is there. "a" matches "A" without regard to case and both are
    // strings, so the same value object gets the new text, the old spelling stays, and "z" is
    // untouched.
    object.set_AsJSON(R"({"a" : "y"})");
    EXPECT_EQ(object.Count(), 2);
    EXPECT_EQ(object.GetObject("A"), original);
    EXPECT_EQ(object.GetString("A"), "y");
    EXPECT_EQ(object.GetString("z"), "kept");

    TMVArray array;
    array.AddItem(std::make_unique<TMVValueInteger>(0));
    // Items are appended after the existing 0. Call Clear first when the text should replace the
    // contents.
    array.set_AsJSON("[1,2]");
    EXPECT_EQ(array.AsJSON(), "[0,1,2]");
}

TEST(JSON, MembersReadBeforeAnErrorStay) {
    TMVObject object;
    // The bad escape ends the read inside "b". That nested object was not finished, so it is not
    // attached, and "d" is never reached. The caller is left with a partly updated object.
    EXPECT_THROW(object.set_AsJSON(R"({"a" : 1, "b" : {"c" : "\x"}, "d" : 2})"), EMVJSONError);
    EXPECT_EQ(object.AsJSON(), R"({"a" : 1})");
}

TEST(JSON, NestingBeyondTheLimitIsRefused) {
    std::string deep(MaxJSONDepth + 1, '[');
    std::size_t position = 0;
    EXPECT_THROW(ParseJSON(deep, position), EMVJSONError);
    // The limit itself is still allowed: MaxJSONDepth nested arrays are read, and one more is
    // refused.
    std::string allowed = std::string(MaxJSONDepth, '[') + std::string(MaxJSONDepth, ']');
    position = 0;
    EXPECT_NE(ParseJSON(allowed, position), nullptr);
}

TEST(JSONWriter, CompactFormAndEscapes) {
    TMVObject object;
    object.SetString("a", "x");
    object.SetInteger("n", 1);
    EXPECT_EQ(object.AsJSON(), R"({"a" : "x", "n" : 1})");

    TMVArray array;
    array.AddItem(std::make_unique<TMVValueInteger>(1));
    array.AddItem(std::make_unique<TMVValueString>("y"));
    array.AddItem(std::make_unique<TMVValueBoolean>(true));
    auto nullItem = std::make_unique<TMVValue>();
    // A plain TMVValue is written as null once its type is set to vtNull by hand.
    nullItem->set_ValueType(vtNull);
    array.AddItem(std::move(nullItem));
    auto dateItem = std::make_unique<TMVValueString>("2020-01-01");
    // The type can be changed while the text stays. A date-time value is then written as a quoted
    // string, just like ordinary text.
    dateItem->set_ValueType(vtDateTime);
    array.AddItem(std::move(dateItem));
    EXPECT_EQ(array.AsString(), R"([1,"y",true,null,"2020-01-01"])");

    TMVObject special;
    special.SetString("q\"uote", "back\\slash\r\n\b\f\x1F");
    special.SetFloat("f", 0.1);
    special.SetFloat("g", 1e-7);
    auto nullMember = std::make_unique<TMVValue>();
    nullMember->set_ValueType(vtNull);
    special.SetObject("z", std::move(nullMember));
    const std::string expected = R"({"q\"uote" : "back\\slash\r\n\b\f\u001F", "f" : 0.1, "g" : 1E-007, "z" : null})";
    EXPECT_EQ(special.AsJSON(), expected);
    TMVObject back;
    back.set_AsJSON(expected);
    // Reading the written text must give back the exact bytes, or a string would change each time
    // it is saved and loaded.
    EXPECT_EQ(back.GetString("q\"uote"), "back\\slash\r\n\b\f\x1F");
}

// ---- paths ----

TEST(Paths, ParsePathStepCases) {
    // An empty object will do: a step is split up by its text alone, and "7" gives index 6
    // although there is no seventh member. Range checks are left to the code that walks the path.
    TMVObject object;
    struct StepCase {
        const char* path;
        const char* name;
        int nameIndex, arrayIndex, len;
        bool nameIsIndex, arrayIndexExists;
    };
    // The index in brackets counts from 1 and is stored from 0, so (3) gives 2 and (-1) gives -2.
    // Both (0) and (x) end up as 0 with ArrayIndexExists set. Text around the brackets joins into
    // one name, as "a(1)b" gives "ab", and digits from two brackets join too: 1 and 2 make 12,
    // stored as 11. Len stops before the slash, which is 4 for "a(3)/b".
    const StepCase cases[] = {
        {"a(3)/b", "a", -1, 2, 4, false, true},
        {"a", "a", -1, 0, 1, false, false},
        {"7", "7", 6, 0, 1, true, false},
        {"0", "0", -1, 0, 1, true, false},
        {"a(0)", "a", -1, 0, 4, false, true},
        {"a(x)", "a", -1, 0, 4, false, true},
        {"a(-1)", "a", -1, -2, 5, false, true},
        {"a(1)b", "ab", -1, 0, 5, false, true},
        {"a(1)(2)", "a", -1, 11, 7, false, true},
        {"", "", -1, 0, 0, false, false},
        {"/a", "", -1, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        TMVPathInfo info = ParsePathStep(object, c.path);
        EXPECT_EQ(info.Name, c.name) << c.path;
        EXPECT_EQ(info.NameIndex, c.nameIndex) << c.path;
        EXPECT_EQ(info.ArrayIndex, c.arrayIndex) << c.path;
        EXPECT_EQ(info.Len, c.len) << c.path;
        EXPECT_EQ(info.NameIsIndex, c.nameIsIndex) << c.path;
        EXPECT_EQ(info.ArrayIndexExists, c.arrayIndexExists) << c.path;
    }
}

TEST(Paths, GetValueWalksObjectsAndArrays) {
    auto object = ReadObject(R"({"name" : [{"family" : "A"}, {"given" : [{"v" : "John"}]}], "s" : "x"})");
    TMVArray* names = object->GetArray("name");
    // Reached step by step, so the path result can be compared by address and not just by content.
    TMVValue* innermost = dynamic_cast<TMVObject*>(names->GetItem(1))->GetArray("given")->GetItem(0);
    EXPECT_EQ(object->GetValue("name(2)/given(1)"), innermost);
    EXPECT_EQ(object->GetValue("NAME(2)/GIVEN(1)/V")->AsString(), "John");
    EXPECT_EQ(object->GetValue("name"), names);
    EXPECT_EQ(object->GetValue("name(1)"), names->GetItem(0));
    // The same item by two ways of counting: name(1) in a path is index 0 in GetArrayObject.
    EXPECT_EQ(object->GetArrayObject("name", 0), names->GetItem(0));
    EXPECT_EQ(object->GetValue("name(3)"), nullptr);
    EXPECT_EQ(object->GetValue("name(-1)"), nullptr);
    EXPECT_EQ(object->GetValue("2")->AsString(), "x");
    EXPECT_EQ(object->GetValue("s(4)")->AsString(), "x");  // index on a non-array is ignored
    // None of these leads to a member: position 0, empty steps at the start or in the middle, a
    // step below a string, and a missing name. GetValue and GetPair must agree on that.
    for (const char* nowhere : {"0", "", "/name", "name//family", "s/x", "missing/x"}) {
        EXPECT_EQ(object->GetValue(nowhere), nullptr) << nowhere;
        EXPECT_EQ(object->GetPair(nowhere), nullptr) << nowhere;
    }
    EXPECT_EQ(object->GetPair("name(1)/family")->Name(), "family");
    EXPECT_EQ(object->GetPair("name(9)/family"), nullptr);
}

TEST(Paths, IndexOnAnArrayOfScalarsGivesNothing) {
    auto object = ReadObject(R"({"given" : ["John", "Paul"]})");
    // An index in a path leads to items that are containers. The items here are strings, so the
    // step gives null even though "John" exists at that position.
    EXPECT_EQ(object->GetValue("given(1)"), nullptr);
    EXPECT_EQ(object->GetValue("given(1)/x"), nullptr);
    // A result other than null is the refused value coming back, so nothing was stored.
    EXPECT_NE(object->SetValue("given(1)/x", std::make_unique<TMVValueString>("kept")), nullptr);
}

TEST(Paths, SetValueStoresOnlyAtExistingMembers) {
    auto object = ReadObject(R"({"list" : ["a", "b"], "o" : {"p" : 1}, "s" : "x", "e" : []})");
    // SetValue does not create members. The caller gets the value back and can add it in another
    // way.
    auto refused = object->SetValue("x", std::make_unique<TMVValueString>("new"));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->AsString(), "new");

    // Without an index, an array takes the value as its first item and is not itself replaced. An
    // index past the end appends, and so does storing into an empty array.
    EXPECT_EQ(object->SetValue("list", std::make_unique<TMVValueString>("first")), nullptr);
    EXPECT_EQ(object->SetValue("list(5)", std::make_unique<TMVValueString>("appended")), nullptr);
    EXPECT_EQ(object->SetValue("e", std::make_unique<TMVValueString>("into empty")), nullptr);
    EXPECT_EQ(object->SetValue("o/p", std::make_unique<TMVValueInteger>(2)), nullptr);
    // A member may change its kind: the string is replaced by an integer, and the new value gets
    // the object as its parent.
    EXPECT_EQ(object->SetValue("s", std::make_unique<TMVValueInteger>(3)), nullptr);
    EXPECT_EQ(object->AsJSON(),
              R"({"list" : ["first","b","appended"], "o" : {"p" : 2}, "s" : 3, "e" : ["into empty"]})");
    EXPECT_EQ(object->GetValue("s")->ParentNode(), object.get());
}

}  // namespace
