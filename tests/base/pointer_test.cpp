/*
 * Checks JSON pointers and JSON patches against small literal documents, mostly through tables of
 * cases. A case that needs a document parses it afresh, runs the pointer, value or patch operation
 * under test, and compares the result as compact text, so a change in the wrong place shows up
 * too. The tests build on one another: splitting a pointer into tokens, finding and changing a
 * place by it, then patches that combine several operations. A refused add, remove, replace, move
 * or copy must both return false and leave the document's text as it was.
 */
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/json/patch.h"
#include "base/json/pointer.h"
#include "base/json/value.h"
#include "jsonsplits.h"

using namespace Tavolen::JSON;

namespace {

// every document of these tests also checks that its text parses alike in two pieces
Value json(char const* text) {
    return Testing::Json::parsedChecked(text);
}

// the compact text of a value, to compare documents in one line
std::string text(Value const& value) {
    // Appending makes the result the same however many calls deliver the text, so a document
    // longer than the buffer needs no special care here.
    class Collector : public Processor {
    public:
        size_t process(char const* data, size_t size) override {
            result.append(data, size);
            return size;
        }
        std::string result;
    } collector;
    char buffer[256];
    value.dumpto(collector, buffer, sizeof buffer);
    return collector.result;
}

// The decoded tokens of a pointer, in order. The pointer is a named local so that it lives as long
// as the loop over its parts.
std::vector<std::string> tokens(char const* pointer) {
    std::vector<std::string> result;
    Pointer parsed(pointer);
    for (auto const& part : parsed.parts()) result.push_back(part.str());
    return result;
}

// Returns the message of a runtime_error, or an empty string if the call throws nothing. An
// exception of another type passes through and fails the test.
std::string errorOf(std::function<void()> const& call) {
    try {
        call();
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "";
}

} // namespace

TEST(JsonPointer, Tokens) {
    // The empty pointer has no tokens and means the whole document, while a single slash has one
    // token that is empty.
    EXPECT_EQ(tokens(""), std::vector<std::string>{});
    EXPECT_EQ(tokens("/"), std::vector<std::string>{""});
    EXPECT_EQ(tokens("/a/"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(tokens("//x"), (std::vector<std::string>{"", "x"}));
    EXPECT_EQ(tokens("/a~1b"), std::vector<std::string>{"a/b"});
    // Decoding must not read its own output again: ~0 gives ~, and the 1 after it stays plain.
    // Replacing ~0 first and ~1 in a second pass would turn ~01 into a slash.
    EXPECT_EQ(tokens("/~01"), std::vector<std::string>{"~1"});
    EXPECT_EQ(tokens("/a~00"), std::vector<std::string>{"a~0"});
    EXPECT_EQ(tokens("/~1~0/m n"), (std::vector<std::string>{"/~", "m n"}));
    EXPECT_EQ(errorOf([] { Pointer("a/b"); }), "Invalid JSON pointer");
    // str() gives the escaped form back, whereas the str() of a part is decoded.
    EXPECT_EQ(Pointer("/a~1b/~01").str(), "/a~1b/~01");
    // The length cuts the text after two characters, so "/abc" is read as "/a".
    EXPECT_EQ(Pointer("/abc", 2).parts().front().str(), "a");
}

TEST(JsonPointer, Indexes) {
    struct Case {
        char const* token;
        int index;
        bool oversized;
    };
    // An index of -1 has two causes that oversized() tells apart: the token is no index at all,
    // such as "01" or "-", or it is a number past the limit. 999999 is the last index accepted.
    // 2000000000 would still fit a 32-bit int, so the limit refuses it and not an overflow; the
    // twenty digits do not fit even 64 bits. An empty token counts as index 0.
    Case const cases[] = {
        {"", 0, false},     {"0", 0, false},         {"7", 7, false},         {"01", -1, false},
        {"x", -1, false},   {"-", -1, false},        {"1a", -1, false},       {"999999", 999999, false},
        {"1000000", -1, true}, {"2000000000", -1, true}, {"99999999999999999999", -1, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.token);
        auto part = Pointer::Part::token(c.token);
        EXPECT_EQ(part.index(), c.index);
        EXPECT_EQ(part.oversized(), c.oversized);
    }
}

TEST(JsonPointer, ResolveAndMatch) {
    // The odd keys show that tokens are decoded before the lookup, and that "01", which is no
    // array index, is still a usable key of an object.
    Value document = json(R"({"a": {"b": [10, 20]}, "n": null, "a/b": 1, "~1": 2, "a~0": 3, "01": 4, "": 5})");
    struct Case {
        char const* pointer;
        bool match;
        char const* value;   // compact text
    };
    // get() yields null both for a member that is null and for a place that does not exist, as
    // "/n" and "/missing" show; match() is what tells them apart. A null expected value stands for
    // the whole document.
    Case const cases[] = {
        {"", true, nullptr},
        {"/a/b/0", true, "10"},
        {"/a/b/1", true, "20"},
        {"/a/b/2", false, "null"},
        {"/a/b/-", false, "null"},
        {"/a/b/01", false, "null"},
        {"/n", true, "null"},
        {"/n/x", false, "null"},
        {"/a~1b", true, "1"},
        {"/~01", true, "2"},
        {"/a~00", true, "3"},
        {"/01", true, "4"},
        {"/", true, "5"},
        {"/missing", false, "null"},
        {"/a/b/0/x", false, "null"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.pointer);
        Pointer pointer(c.pointer);
        EXPECT_EQ(pointer.match(document), c.match);
        EXPECT_EQ(text(document.get(pointer)), c.value ? c.value : text(document));
    }
    // The empty token is index 0 in an array, although in the object above it names the member
    // with the empty key.
    EXPECT_EQ(json("[7, 8]").get(Pointer("/")).numeric(), 7);
    EXPECT_TRUE(document.test(Pointer("/n"), Value()));
    // A missing place does not equal null, even though get() returns null for it.
    EXPECT_FALSE(document.test(Pointer("/missing"), Value()));
    EXPECT_TRUE(document.test(Pointer("/a/b"), json("[10, 20]")));
    // The document holds the integer 10, and the comparison does not take the double 10.0 as equal
    // to it.
    EXPECT_FALSE(document.test(Pointer("/a/b/0"), Value(10.0)));

    // Building a value from a document and a pointer throws where get() would return null, so a
    // null result here means that the member exists and is null.
    EXPECT_EQ(Value(document, Pointer("/a/b/1")).numeric(), 20);
    EXPECT_EQ(Value(document, Pointer("/n")).type(), fjson_type_null);
    EXPECT_EQ(errorOf([&] { Value(document, Pointer("/a/x")); }), "Input document did not match with JSON pointer");
}

TEST(JsonPointer, Set) {
    struct Case {
        char const* before;
        char const* pointer;
        char const* after;
    };
    // set() makes the containers on the way, and the following token decides their kind: in
    // "/a/0/b" the 0 makes "a" an array and the "b" makes its element an object. A string in the
    // way gives place to an object. Writing index 3 of a one-element array fills 1 and 2 with
    // null. With an index past the limit not even the parent "a" is left behind.
    Case const cases[] = {
        {"{}", "/a/0/b", R"({"a":[{"b":"v"}]})"},
        {R"({"a":[1]})", "/a/3", R"({"a":[1,null,null,"v"]})"},
        {R"({"a":"s"})", "/a/x", R"({"a":{"x":"v"}})"},
        {R"({"a":[1]})", "/a/-", R"({"a":[1,"v"]})"},
        {R"({"a":[1,2]})", "/a/0", R"({"a":["v",2]})"},
        {R"({"a":{"b":1}})", "/a/c", R"({"a":{"b":1,"c":"v"}})"},
        {"{}", "", "{}"},
        {"{}", "/a/1000000", "{}"},          // past the limit: nothing is made
        {"[]", "/2000000000/x", "[]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " " + c.pointer);
        Value document = json(c.before);
        document.set(Pointer(c.pointer), Value("v"));
        EXPECT_EQ(text(document), c.after);
    }
}

TEST(JsonPatchOperations, AddRemoveReplace) {
    struct Case {
        char const* op;
        char const* pointer;
        char const* after;
        bool changed;
    };
    char const* before = R"({"a":[1,2],"o":{"k":1}})";
    // Unlike set(), add() needs an existing parent. In an array it inserts and shifts the rest,
    // and past the end it pads: index 5 of two elements puts null at 2, 3 and 4. In an object "1"
    // is an ordinary key, but "-" is refused. replace() also creates a missing member and pads, so
    // "/a/3" puts one null at 2, yet it does not append through "-". None of the three acts on the
    // whole document.
    Case const cases[] = {
        {"add", "/a/1", R"({"a":[1,"v",2],"o":{"k":1}})", true},
        {"add", "/a/-", R"({"a":[1,2,"v"],"o":{"k":1}})", true},
        {"add", "/a/5", R"({"a":[1,2,null,null,null,"v"],"o":{"k":1}})", true},
        {"add", "/a/0", R"({"a":["v",1,2],"o":{"k":1}})", true},
        {"add", "/a/x", before, false},
        {"add", "/a/1000000", before, false},
        {"add", "/a/2000000000", before, false},
        {"add", "/missing/x", before, false},
        {"add", "/o/1", R"({"a":[1,2],"o":{"k":1,"1":"v"}})", true},
        {"add", "/o/k", R"({"a":[1,2],"o":{"k":"v"}})", true},
        {"add", "/o/-", before, false},
        {"add", "/a/0/x", before, false},
        {"add", "", before, false},
        {"remove", "/a/0", R"({"a":[2],"o":{"k":1}})", true},
        {"remove", "/a/-", before, false},
        {"remove", "/a/7", before, false},
        {"remove", "/o/zz", before, false},
        {"remove", "/o", R"({"a":[1,2]})", true},
        {"remove", "", before, false},
        {"replace", "/o/new", R"({"a":[1,2],"o":{"k":1,"new":"v"}})", true},
        {"replace", "/a/x", before, false},
        {"replace", "/a/1", R"({"a":[1,"v"],"o":{"k":1}})", true},
        {"replace", "/a/3", R"({"a":[1,2,null,"v"],"o":{"k":1}})", true},
        {"replace", "/a/-", before, false},
        {"replace", "/a/1000000", before, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.pointer);
        Value document = json(before);
        // An op other than "add" or "remove" runs as replace, so a misspelt one in the table would
        // not be noticed here.
        bool changed = std::string(c.op) == "add"      ? document.add(Pointer(c.pointer), Value("v"))
                       : std::string(c.op) == "remove" ? document.remove(Pointer(c.pointer))
                                                       : document.replace(Pointer(c.pointer), Value("v"));
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(text(document), c.after);
    }
    Value null;
    // Adding to a null value is refused and does not turn it into an object.
    EXPECT_FALSE(null.add(Pointer("/a"), Value(1)));
    EXPECT_EQ(null.type(), fjson_type_null);
}

TEST(JsonPatchOperations, MoveAndCopy) {
    struct Case {
        char const* op;
        char const* from;
        char const* to;
        char const* before;
        char const* after;
        bool changed;
    };
    // A move takes the source out before it resolves the end of the array: [1,2] becomes [2] and
    // then [2,1]. Moving a value onto itself succeeds without a change. Moving it below itself is
    // refused, but copying it there works, because the copy is of the value as it was and so does
    // not contain itself.
    Case const cases[] = {
        {"move", "/a/0", "/a/-", R"({"a":[1,2]})", R"({"a":[2,1]})", true},
        {"move", "/a", "/b", R"({"a":1})", R"({"b":1})", true},
        {"move", "/a", "/a", R"({"a":1})", R"({"a":1})", true},
        {"move", "/x", "/b", R"({"a":1})", R"({"a":1})", false},
        // a target that cannot take the value changes nothing
        {"move", "/a", "/a/b", R"({"a":{"c":1},"z":2})", R"({"a":{"c":1},"z":2})", false},
        {"move", "/a", "/missing/b", R"({"a":1,"z":2})", R"({"a":1,"z":2})", false},
        {"move", "/l/1", "/l/x", R"({"l":[1,2,3]})", R"({"l":[1,2,3]})", false},
        {"move", "/a", "/l/2000000000", R"({"a":1,"l":[]})", R"({"a":1,"l":[]})", false},
        {"copy", "/a", "/b", R"({"a":{"x":1}})", R"({"a":{"x":1},"b":{"x":1}})", true},
        {"copy", "/a", "/a/b", R"({"a":{"x":1}})", R"({"a":{"x":1,"b":{"x":1}}})", true},
        {"copy", "/x", "/b", R"({"a":1})", R"({"a":1})", false},
        {"copy", "/a", "/m/b", R"({"a":1})", R"({"a":1})", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.from + " " + c.to + " on " + c.before);
        Value document = json(c.before);
        bool changed = std::string(c.op) == "move" ? document.move(Pointer(c.from), Pointer(c.to))
                                                   : document.copy(Pointer(c.from), Pointer(c.to));
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(text(document), c.after);
    }
}

TEST(JsonPatchOperations, StoredValuesAreIndependentCopies) {
    // a copy does not share its node with the source
    Value document = json(R"({"a": {"x": 1}})");
    document.copy(Pointer("/a"), Pointer("/b"));
    // Writing through the copy would reach "/a" as well if both places held the same node.
    document.set(Pointer("/b/y"), Value(2));
    EXPECT_FALSE(document.get(Pointer("/a")).contains("y"));

    // a patch's value never becomes part of the documents it is applied to
    Patch patch(json(R"([{"op": "add", "path": "/tags", "value": {"list": [1]}},
                         {"op": "replace", "path": "/r", "value": [0]}])"));
    Value first = json(R"({"r": 1})");
    Value second = json(R"({"r": 2})");
    first.apply(patch);
    second.apply(patch);
    // If the stored values were shared with the patch, these additions would appear in the second
    // document or in the patch's own operations, which the lines below rule out.
    first.get(Pointer("/tags/list")).append(Value(2));
    first.get(Pointer("/r")).append(Value(3));
    EXPECT_EQ(text(second), R"({"r":[0],"tags":{"list":[1]}})");
    EXPECT_EQ(text(patch.operations()[0].value()), R"({"list":[1]})");
    EXPECT_EQ(text(patch.operations()[1].value()), "[0]");
}

TEST(JsonPatch, ReadingErrors) {
    struct Case {
        char const* patch;
        char const* error;
    };
    // A null "op" or "from" counts as missing, while an "op" of another type or in capitals is an
    // incorrect type. The last case starts with a good operation: one bad entry makes the whole
    // patch fail when it is built, before a document is involved.
    Case const cases[] = {
        {R"({"op": "add"})", "not a valid json patch"},
        {R"([1])", "not a valid patch operation"},
        {R"([{"path": "/a"}])", "type missing for operation"},
        {R"([{"op": null, "path": "/a"}])", "type missing for operation"},
        {R"([{"op": 5, "path": "/a"}])", "incorrect type for operation"},
        {R"([{"op": "ADD", "path": "/a"}])", "incorrect type for operation"},
        {R"([{"op": "add"}])", "path missing for operation"},
        {R"([{"op": "add", "path": "a"}])", "Invalid JSON pointer"},
        {R"([{"op": "move", "path": "/a"}])", "from missing for copy/move operation"},
        {R"([{"op": "copy", "path": "/a", "from": null}])", "from missing for copy/move operation"},
        {R"([{"op": "copy", "path": "/a", "from": "x"}])", "Invalid JSON pointer"},
        {R"([{"op": "test", "path": "/a", "value": 1}, {"op": "nope", "path": "/a"}])", "incorrect type for operation"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.patch);
        EXPECT_EQ(errorOf([&] { Patch patch(json(c.patch)); }), c.error);
    }
    Patch patch(json(R"([{"op": "add", "path": "/a"}, {"op": "move", "from": "/a", "path": "/b"}])"));
    ASSERT_EQ(patch.operations().size(), 2u);
    EXPECT_EQ(patch.operations()[0].type(), Patch::Operation::add);
    // An add without "value" is accepted and carries null, which is why the document ends with a
    // null under "b" once the move has run.
    EXPECT_EQ(patch.operations()[0].value().type(), fjson_type_null);
    EXPECT_EQ(patch.operations()[1].from().str(), "/a");
    Value document = json("{}");
    document.apply(patch);
    EXPECT_EQ(text(document), R"({"b":null})");
}

TEST(JsonPatch, TestsRunFirstOtherFailuresAreSkipped) {
    Value document = json(R"({"a": 1, "b": 2})");
    // The test comes last in the patch, yet its failure keeps the earlier add from taking effect.
    // It fails because 1.0 is a double and the member is an integer.
    EXPECT_FALSE(document.apply(Patch(json(R"([{"op": "add", "path": "/c", "value": 3},
                                               {"op": "test", "path": "/a", "value": 1.0}])"))));
    EXPECT_EQ(text(document), R"({"a":1,"b":2})");

    // An add below a missing parent is skipped: the remove after it still runs and apply() returns
    // true.
    EXPECT_TRUE(document.apply(Patch(json(R"([{"op": "add", "path": "/missing/c", "value": 3},
                                              {"op": "remove", "path": "/b"},
                                              {"op": "test", "path": "/a", "value": 1}])"))));
    EXPECT_EQ(text(document), R"({"a":1})");
}
