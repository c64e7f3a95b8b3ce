/*
 * Changes JSON documents through Patched and checks both the new text and the undo operations it
 * records. Patched works on the document's shared node, so changes show through other handles to
 * the same document, and revert() takes them back from the latest to the earliest. The helpers
 * text() and undos() turn values and recorded operations into strings, which lets the tables state
 * expected results as plain text. Operations that fail must leave the document and the record as
 * they were.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/json/patched.h"
#include "jsonsplits.h"

using namespace Tavolen::JSON;

namespace {

// every document of these tests also checks that its text parses alike in two pieces
Value json(char const* text) {
    return Testing::Json::parsedChecked(text);
}

// The processor appends each piece it is handed and reports it as fully used, so the result is
// complete even if the text does not fit the 256-byte buffer at once.
std::string text(Value const& value) {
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

std::vector<std::string> undos(Patched const& patched) {
    // Indexed by the operation's type, so the names must stand in the same order as the
    // enumerators of Patch::Operation.
    static char const* const names[] = {"add", "remove", "replace", "move", "copy", "test"};
    std::vector<std::string> result;
    for (auto const& operation : patched.undos()) {
        std::string line = std::string(names[operation.type()]) + " " + operation.path().str();
        // These two kinds need a value to be undone, as in "add /a 0"; a removal is described by
        // its path alone.
        if (operation.type() == Patch::Operation::add || operation.type() == Patch::Operation::replace) {
            line += " " + text(operation.value());
        }
        result.push_back(line);
    }
    return result;
}

using Lines = std::vector<std::string>;

} // namespace

// A document that is neither object nor array refuses each operation, even those that would change
// nothing: a test of the whole document against itself and an empty patch.
TEST(JsonPatched, NothingChangesOnScalarDocuments) {
    for (char const* source : {"\"text\"", "null", "12"}) {
        SCOPED_TRACE(source);
        Value document = json(source);
        Patched patched(document);
        EXPECT_FALSE(patched.patchable());
        EXPECT_FALSE(patched.add(Pointer("/a"), Value(1)));
        EXPECT_FALSE(patched.remove(Pointer("/a")));
        EXPECT_FALSE(patched.replace(Pointer("/a"), Value(1)));
        EXPECT_FALSE(patched.move(Pointer("/a"), Pointer("/b")));
        EXPECT_FALSE(patched.copy(Pointer("/a"), Pointer("/b")));
        // The empty pointer means the whole document, so this comparison would hold if the
        // document were patchable.
        EXPECT_FALSE(patched.test(Pointer(""), document));
        EXPECT_FALSE(patched.set(Pointer("/a/b"), Value(1)));
        EXPECT_FALSE(patched.set("a", Value(1)));
        EXPECT_FALSE(patched.patch(Patch(json("[]"))));
        EXPECT_TRUE(patched.undos().empty());
        EXPECT_TRUE(patched.value().equals(json(source)));
    }
}

TEST(JsonPatched, RecordedUndoOperations) {
    struct Case {
        char const* before;
        char const* op;   // add, remove, replace, set, setname, move, copy
        char const* path;
        char const* second;   // value (compact JSON) or the target of move/copy
        // An index past the end of an array fills the gap with nulls: adding at 5 to a list of two
        // puts nulls at 2, 3 and 4. In set, a number that follows a level still to be created
        // makes an array there, while in an existing object it is just a member name.
        char const* after;
        // Listed in the order recorded and applied backwards. After moving /l/0 to the end of
        // [1,2] the list is [2,1]; undoing first removes index 1, giving [2], then adds 1 at index
        // 0, giving [1,2]. Applied forwards, the same two steps would end in [1,1].
        Lines undo;
    };
    // When set creates several levels, a single removal of the topmost new one undoes it. Copying
    // an object into itself takes its content from before the change, so the result holds no
    // cycle.
    std::vector<Case> const cases = {
        {R"({})", "add", "/a", "1", R"({"a":1})", {"remove /a"}},
        {R"({"a":0})", "add", "/a", "1", R"({"a":1})", {"add /a 0"}},
        {R"({"list":[1,2]})", "add", "/list/5", "9", R"({"list":[1,2,null,null,null,9]})",
         {"remove /list/2", "remove /list/3", "remove /list/4", "remove /list/5"}},
        {R"({"list":[1,2]})", "add", "/list/-", "9", R"({"list":[1,2,9]})", {"remove /list/2"}},
        {R"({"list":[1,2]})", "add", "/list/0", "9", R"({"list":[9,1,2]})", {"remove /list/0"}},
        {R"({"obj":{}})", "add", "/obj/1", "9", R"({"obj":{"1":9}})", {"remove /obj/1"}},
        {R"({"a":{"b":1}})", "remove", "/a", "", R"({})", {R"(add /a {"b":1})"}},
        {R"({"l":[1,2,3]})", "remove", "/l/1", "", R"({"l":[1,3]})", {"add /l/1 2"}},
        {R"({"a":1})", "replace", "/a", "[2]", R"({"a":[2]})", {"replace /a 1"}},
        {R"({})", "set", "/x/y/z", "1", R"({"x":{"y":{"z":1}}})", {"remove /x"}},
        {R"({"a":"s"})", "set", "/a/b", "1", R"({"a":{"b":1}})", {"replace /a \"s\""}},
        {R"({"a":{"b":[5]}})", "set", "/a/b/0", "1", R"({"a":{"b":[1,5]}})", {"remove /a/b/0"}},
        {R"({"a":{"b":{}}})", "set", "/a/b/c", "1", R"({"a":{"b":{"c":1}}})", {"remove /a/b/c"}},
        {R"({"a":{}})", "set", "/a/l/1", "1", R"({"a":{"l":[null,1]}})", {"remove /a/l"}},
        {R"({})", "setname", "a", "1", R"({"a":1})", {"remove /a"}},
        {R"({"a":2})", "setname", "a", "1", R"({"a":1})", {"add /a 2"}},
        {R"({"a":1})", "move", "/a", "/b", R"({"b":1})", {"add /a 1", "remove /b"}},
        {R"({"l":[1,2]})", "move", "/l/0", "/l/-", R"({"l":[2,1]})", {"add /l/0 1", "remove /l/1"}},
        {R"({"a":{"x":1}})", "copy", "/a", "/a/b", R"({"a":{"x":1,"b":{"x":1}}})", {"remove /a/b"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.path + " on " + c.before);
        Value original = json(c.before);
        // A deep copy, so that the original keeps its content for the comparison after the revert.
        Value document = original.clone(true);
        // A second handle to the same node: it shows whether the change is made in place or in a
        // copy.
        Value alias = document;
        Patched patched(document);
        std::string op = c.op;
        // For move and copy the second column is a pointer and for remove it is empty, so neither
        // is parsed as JSON.
        Value value = op == "remove" || op == "move" || op == "copy" ? Value() : json(c.second);
        bool changed = op == "add"       ? patched.add(Pointer(c.path), value)
                       : op == "remove"  ? patched.remove(Pointer(c.path))
                       : op == "replace" ? patched.replace(Pointer(c.path), value)
                       : op == "set"     ? patched.set(Pointer(c.path), value)
                       : op == "setname" ? patched.set(c.path, value)
                       : op == "move"    ? patched.move(Pointer(c.path), Pointer(c.second))
                                         : patched.copy(Pointer(c.path), Pointer(c.second));
        EXPECT_TRUE(changed);
        EXPECT_EQ(text(alias), c.after);   // the change is made in the shared node
        EXPECT_EQ(undos(patched), c.undo);
        patched.revert();
        EXPECT_EQ(text(alias), text(original));
        EXPECT_TRUE(patched.undos().empty());
    }
}

// Covers a missing parent, a list index that is no number, indexes far past the end, a move of an
// object into itself and a target below a number. In a move with a bad target the source must
// still be in its place, and a set that fails deep down must not leave the levels above it behind.
TEST(JsonPatched, FailuresChangeAndRecordNothing) {
    struct Case {
        char const* op;
        char const* path;
        char const* second;
    };
    Case const cases[] = {
        {"add", "", "1"},
        {"add", "/missing/x", "1"},
        {"add", "/l/x", "1"},
        {"add", "/l/2000000000", "1"},
        {"remove", "/missing", ""},
        {"remove", "/l/9", ""},
        {"replace", "/missing", "1"},
        {"move", "/o", "/o/inner"},
        {"move", "/o", "/nowhere/x"},
        {"move", "/l/0", "/o/k/x"},
        {"move", "/missing", "/b"},
        {"copy", "/o", "/nowhere/x"},
        {"set", "/l/1000000", "1"},
        {"set", "/o/l/1000000", "1"},
    };
    char const* before = R"({"l":[1,2],"o":{"k":1},"z":true})";
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.path);
        Value document = json(before);
        Patched patched(document);
        std::string op = c.op;
        bool changed = op == "add"       ? patched.add(Pointer(c.path), json(c.second))
                       : op == "remove"  ? patched.remove(Pointer(c.path))
                       : op == "replace" ? patched.replace(Pointer(c.path), json(c.second))
                       : op == "set"     ? patched.set(Pointer(c.path), json(c.second))
                       : op == "move"    ? patched.move(Pointer(c.path), Pointer(c.second))
                                         : patched.copy(Pointer(c.path), Pointer(c.second));
        EXPECT_FALSE(changed);
        EXPECT_TRUE(patched.undos().empty());
        // Compares text and not just values, since members keep their order and one put back in
        // another position would show.
        EXPECT_EQ(text(document), before);
    }
}

TEST(JsonPatched, PatchesApplyAllOrNothing) {
    Value document = json(R"({"a": 1, "list": [1]})");
    Patched patched(document);
    // Recorded before the patches, so the failing ones below must roll back to this point and not
    // to the empty record.
    ASSERT_TRUE(patched.set("kept", Value("x")));
    ASSERT_EQ(patched.undos().size(), 1u);

    // the failing test stands between the two adds: the first add is undone
    EXPECT_FALSE(patched.patch(Patch(json(R"([{"op": "add", "path": "/b", "value": 2},
                                              {"op": "test", "path": "/a", "value": 2},
                                              {"op": "add", "path": "/c", "value": 3}])"))));
    EXPECT_EQ(text(document), R"({"a":1,"list":[1],"kept":"x"})");
    EXPECT_EQ(patched.undos().size(), 1u);

    // a place that does not exist fails the patch too
    EXPECT_FALSE(patched.patch(Patch(json(R"([{"op": "remove", "path": "/a"},
                                              {"op": "add", "path": "/list/9", "value": 0},
                                              {"op": "replace", "path": "/nope/x", "value": 0}])"))));
    EXPECT_EQ(text(document), R"({"a":1,"list":[1],"kept":"x"})");
    EXPECT_EQ(patched.undos().size(), 1u);

    // An empty patch succeeds here, unlike on a scalar document.
    EXPECT_TRUE(patched.patch(Patch(json("[]"))));
    EXPECT_TRUE(patched.patch(Patch(json(R"([{"op": "test", "path": "/a", "value": 1},
                                             {"op": "move", "from": "/a", "path": "/list/0"},
                                             {"op": "copy", "from": "/list", "path": "/copy"}])"))));
    // The move puts the 1 from /a in front of the list, [1] becoming [1,1], and the copy then sees
    // the list as the move left it.
    EXPECT_TRUE(document.equals(json(R"({"list":[1,1],"kept":"x","copy":[1,1]})"))) << text(document);

    // Takes back the patch and the earlier set together; "a" also returns to its old place ahead
    // of "list".
    patched.revert();
    EXPECT_EQ(text(document), R"({"a":1,"list":[1]})");
}

TEST(JsonPatched, RevertRestoresTheOriginalNodes) {
    Value document = json(R"({"envelope": "a@b", "tags": ["x"], "data": {"n": 1}})");
    Value original = document.clone(true);
    // Holds on to the node itself, so that the end of the test can tell whether that node or an
    // equal copy came back.
    Value data = document.get("data");
    Patched patched(document);
    ASSERT_TRUE(patched.remove("data"));
    ASSERT_TRUE(patched.set(Pointer("/tags/-"), Value("y")));
    ASSERT_TRUE(patched.replace(Pointer("/envelope"), Value("c@d")));
    // "data" was removed above, so this builds a new object in its place; the revert has to drop
    // that one before it can restore the old node.
    ASSERT_TRUE(patched.set(Pointer("/data/n"), Value(2)));
    patched.revert();
    EXPECT_TRUE(document.equals(original));
    // the member that came back is the node that was taken out
    data.set("seen", Value(true));
    EXPECT_TRUE(document.get("data").contains("seen"));

    // one undo operation given from outside is applied like a patch operation
    Patched again(document);
    // The operation comes from the caller and not from the record; it is carried out without an
    // undo of its own being noted.
    again.revert(Patch::Operation(Patch::Operation::remove, Pointer("/tags"), Pointer(), Value()));
    EXPECT_FALSE(document.contains("tags"));
    EXPECT_TRUE(again.undos().empty());
}

TEST(JsonPatched, ApplyRunsOneOperation) {
    Value document = json(R"({"a": 1})");
    Patched patched(document);
    EXPECT_TRUE(patched.apply(Patch::Operation(json(R"({"op": "test", "path": "/a", "value": 1})"))));
    EXPECT_FALSE(patched.apply(Patch::Operation(json(R"({"op": "test", "path": "/a", "value": 2})"))));
    EXPECT_TRUE(patched.apply(Patch::Operation(json(R"({"op": "copy", "from": "/a", "path": "/b"})"))));
    EXPECT_TRUE(patched.test(Pointer("/b"), Value(1)));
    // Just the copy is counted: a test operation records nothing, whether it holds or not.
    EXPECT_EQ(patched.undos().size(), 1u);
    EXPECT_TRUE(patched.remove("a"));
    EXPECT_FALSE(patched.remove("a"));
    // Brings back "a" first and then removes "b", the reverse of the order in which they were
    // changed.
    patched.revert();
    EXPECT_EQ(text(document), R"({"a":1})");
}

// A name is one pointer step: a slash goes one level down and ~1 stands for a slash,
// also when the object has no member of the whole name.
TEST(JsonPatched, RemoveByNameFollowsPointerSteps) {
    Value document = json(R"({"a": {"b": 1, "c/d": 2}, "e": 3})");
    Patched patched(document);
    EXPECT_TRUE(patched.remove("a/b"));
    // "~1" is decoded to a slash within the step, so this removes the member "c/d" of "a" and does
    // not look for "d" inside "c".
    EXPECT_TRUE(patched.remove("a/c~1d"));
    EXPECT_FALSE(patched.remove("a/x"));
    EXPECT_FALSE(patched.remove("x"));
    // A null name is refused like a name that is not found.
    EXPECT_FALSE(patched.remove(nullptr));
    EXPECT_EQ(text(document), R"({"a":{},"e":3})");
    patched.revert();
    EXPECT_TRUE(patched.test(Pointer("/a/b"), Value(1)));
    EXPECT_TRUE(patched.test(Pointer("/a/c~1d"), Value(2)));
}
