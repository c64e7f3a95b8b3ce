/*
 * Checks the set of variables and modifiers that a template runs with: its initial contents,
 * rebinding, callbacks, and what copying and moving carry over. Lookups return pointers, with null
 * for a name that is not bound. Ownership is observed through a value that counts its
 * destructions: managed values stay alive after being rebound and are shared by copies of the set,
 * while a value assigned by plain pointer remains the caller's.
 */
#include <gtest/gtest.h>
#include "base/logging/log.h"
#include "template/crypto.h"
#include "template/data.h"
#include "template/modifiers.h"

using namespace Quillet;

namespace {

// The result is a borrowed pointer; the caller must not delete it.
Value const* lookup(Data const& data, std::string const& name) { return data.value(name.c_str(), name.size()); }
Modifier* modifierOf(Data const& data, std::string const& name) { return data.modifier(name.c_str(), name.size()); }

// a value that counts its destruction
struct Tracked : StringValue {
    // The counter must outlive every set that holds the value, so the tests declare it before
    // their sets.
    explicit Tracked(int* destroyed) : StringValue("tracked"), destroyed_(destroyed) {}
    ~Tracked() override { ++*destroyed_; }
    int* destroyed_;
};

// These names are present whether or not the OpenSSL library could be loaded.
char const* const builtIn[] = {
    "toupper", "upper", "tolower", "capitalize", "lower", "cat", "count_words", "count_characters",
    "count_paragraphs", "default", "escape", "indent", "replace", "nl2br", "spacify", "truncate", "count",
    "strlen", "empty", "ucfirst", "trim", "regex_replace", "substr", "strstr", "strpos", "number_format",
    "date_format", "urlencode", "urldecode", "range"};
// These are registered only when the binding given to the set is loaded.
char const* const withCrypto[] = {"md5", "sha1", "sha256", "sha512", "base64_encode", "base64_decode"};

} // namespace

TEST(Data, FreshSetKnowsTheSpecialVariableAndTheModifiers) {
    Data data;
    Value const* smarty = lookup(data, "smarty");
    ASSERT_NE(smarty, nullptr);
    EXPECT_NE(dynamic_cast<State const*>(smarty), nullptr);
    // A value counts as contained while some name is bound to it, which also holds for the one the
    // set makes itself.
    EXPECT_TRUE(data.contains(smarty));
    // The time is a member of the special variable, not a variable of its own.
    EXPECT_EQ(lookup(data, "now"), nullptr);
    for (char const* name : builtIn) EXPECT_NE(modifierOf(data, name), nullptr) << name;
    for (char const* name : withCrypto) EXPECT_NE(modifierOf(data, name), nullptr) << name;
    // Both names lead to the same object, so comparing pointers is enough.
    EXPECT_EQ(modifierOf(data, "upper"), modifierOf(data, "toupper"));
    EXPECT_EQ(modifierOf(data, "lower"), modifierOf(data, "tolower"));
    EXPECT_EQ(modifierOf(data, "raw"), nullptr);
    EXPECT_EQ(modifierOf(data, "range"), &range_modifier);
    EXPECT_EQ(modifierOf(data, "default"), &_default);
    // the name is the given bytes
    EXPECT_EQ(data.modifier("upperX", 5), modifierOf(data, "upper"));
}

TEST(Data, WithoutTheCryptoLibrary) {
    Tavolen::Logging::Log log;
    Internal::OpenSSL absent({"libquillet-absent.so.1"}, log);
    // The set takes the binding at construction, so an absent library can be tried without
    // touching the shared instance.
    Data data(absent);
    for (char const* name : builtIn) EXPECT_NE(modifierOf(data, name), nullptr) << name;
    for (char const* name : withCrypto) EXPECT_EQ(modifierOf(data, name), nullptr) << name;
}

TEST(Data, BindingAndOwnership) {
    int destroyed = 0;
    {
        Data data;
        data.assign("x", VariantValue("first"));
        // This pointer is kept across the rebinding below to show that the old value is not freed.
        Value const* first = lookup(data, "x");
        data.assign("x", VariantValue(2));
        EXPECT_EQ(lookup(data, "x")->toInteger(), 2);
        // the first value lives on with the set
        EXPECT_EQ(first->toString(), "first");
        EXPECT_FALSE(data.contains(first));

        // The cast picks the raw pointer overload, since a bare nullptr would also fit the shared
        // pointer one. A null managed value is ignored and the old binding stays.
        data.assignManaged("x", static_cast<Value*>(nullptr));
        EXPECT_EQ(lookup(data, "x")->toInteger(), 2);

        data.assignManaged("t", new Tracked(&destroyed));
        data.assign("t", VariantValue("other"));
        // Rebinding the name does not destroy the value; that waits for the end of the set.
        EXPECT_EQ(destroyed, 0);

        auto shared = std::make_shared<Tracked>(&destroyed);
        data.assignManaged("s", std::shared_ptr<Value>(shared));
        EXPECT_EQ(lookup(data, "s"), shared.get());
        data.assignManaged("s", std::shared_ptr<Value>());
        EXPECT_EQ(lookup(data, "s"), shared.get());

        StringValue kept("kept by the caller");
        // Unlike the managed form, this one does bind null, which is why the set contains nullptr
        // below. The first value lives on the stack, so the set only points to it.
        data.assignValue("k", &kept).assignValue("n", nullptr);
        EXPECT_EQ(lookup(data, "k"), &kept);
        EXPECT_EQ(lookup(data, "n"), nullptr);
        EXPECT_TRUE(data.contains(nullptr));
        EXPECT_TRUE(data.contains(&kept));
    }
    // One destruction for the value handed over by raw pointer, and one for the shared value once
    // both the local pointer and the set have let go.
    EXPECT_EQ(destroyed, 2);
}

TEST(Data, ModifiersCanBeReplaced) {
    struct Shout : Modifier {
        VariantValue modify(Value const& input, std::vector<VariantValue> const&) override {
            return VariantValue(input.toString() + "!");
        }
    } shout;
    Data data;
    // The set stores the address of the modifier, so the object is declared before the set and
    // outlives it.
    data.modifier("upper", &shout).modifier("raw", nullptr).modifier("trim", nullptr);
    EXPECT_EQ(modifierOf(data, "upper"), &shout);
    // The alias has its own entry, so replacing one name leaves the other alone.
    EXPECT_EQ(modifierOf(data, "toupper"), &Quillet::toupper);
    EXPECT_EQ(modifierOf(data, "raw"), nullptr);
    // null hides a built-in one; other sets keep theirs
    EXPECT_EQ(modifierOf(data, "trim"), nullptr);
    Data other;
    EXPECT_EQ(modifierOf(other, "upper"), &Quillet::toupper);
    EXPECT_EQ(modifierOf(other, "trim"), &trim);
}

TEST(Data, Callbacks) {
    int cachedCalls = 0, freshCalls = 0;
    Data data;
    // The last argument decides whether the first result is kept. Three rounds of reading
    // therefore run the cached callback once and the fresh one three times.
    data.callback("cached", [&] { return VariantValue(static_cast<long>(++cachedCalls)); }, true)
        .callback("fresh", [&] { return VariantValue(static_cast<long>(++freshCalls)); }, false)
        .callback("index", [] { return VariantValue("1"); }, true)
        .callback("map", [] { return VariantValue(VariantValue::Map{{"a", VariantValue(1)}}); }, true)
        .callback("empty", std::function<VariantValue()>(), true);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lookup(data, "cached")->toInteger(), 1);
        lookup(data, "fresh")->toString();
    }
    EXPECT_EQ(cachedCalls, 1);
    EXPECT_EQ(freshCalls, 3);

    // a scalar: a key by its integer value, no members, no iteration
    VariantValue vector{VariantValue("zero"), VariantValue("one")};
    // The callback returns the text "1", which is read as integer 1 and selects the second
    // element.
    EXPECT_EQ(vector.member(*lookup(data, "index")).toString(), "one");
    Value const* map = lookup(data, "map");
    // The callback returns a map with one entry, but through the variable it shows no members.
    EXPECT_EQ(map->memberCount(), 0u);
    EXPECT_EQ(map->member("a", 1).toString(), "");
    EXPECT_EQ(map->iterator(), nullptr);
    // An empty function can be registered; reading the variable is what throws.
    EXPECT_THROW(lookup(data, "empty")->toString(), std::bad_function_call);

    // a failing callback is called again next time
    int attempts = 0;
    // The first read throws and stores nothing, the second stores "ok", and the third uses the
    // stored result, so there are two attempts.
    data.callback("flaky", [&]() -> VariantValue {
        if (++attempts == 1) throw std::runtime_error("not yet");
        return VariantValue("ok");
    }, true);
    EXPECT_THROW(lookup(data, "flaky")->toString(), std::runtime_error);
    EXPECT_EQ(lookup(data, "flaky")->toString(), "ok");
    EXPECT_EQ(lookup(data, "flaky")->toString(), "ok");
    EXPECT_EQ(attempts, 2);
}

TEST(Data, CopyAndMoveBindTheirOwnSpecialValue) {
    int destroyed = 0;
    // Declared outside the block so that the copy outlives the set it was made from.
    std::unique_ptr<Data> b;
    Value const* owned;
    {
        Data a;
        a.assignManaged("t", new Tracked(&destroyed));
        owned = lookup(a, "t");
        b = std::make_unique<Data>(a);
        // The special value belongs to one set, so the copy makes its own, while ordinary managed
        // values are shared.
        EXPECT_NE(lookup(*b, "smarty"), lookup(a, "smarty"));
        EXPECT_EQ(lookup(*b, "t"), owned);
    }
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(owned->toString(), "tracked");
    EXPECT_TRUE(b->contains(lookup(*b, "smarty")));
    // Read after the original set is gone, so the copy's special value must not depend on it.
    EXPECT_EQ(lookup(*b, "smarty")->member("now", 3).toInteger() > 0, true);

    Data moved(std::move(*b));
    // Moving leaves the source without variables, special value or modifiers, and lookups in it
    // return null.
    EXPECT_EQ(lookup(*b, "t"), nullptr);
    EXPECT_EQ(lookup(*b, "smarty"), nullptr);
    EXPECT_EQ(modifierOf(*b, "upper"), nullptr);
    EXPECT_EQ(lookup(moved, "t"), owned);
    // Destroying the emptied source must not release what the new set now holds.
    b.reset();
    Value const* smarty = lookup(moved, "smarty");
    EXPECT_NE(dynamic_cast<State const*>(smarty), nullptr);
    EXPECT_TRUE(moved.contains(smarty));
    EXPECT_EQ(destroyed, 0);
}
