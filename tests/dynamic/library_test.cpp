/*
 * Checks how shared libraries are opened and functions bound from them, mostly with two small
 * fixture modules. A Library stands for the first name of a list that opens, a single file or the
 * running process. Function throws if its symbol is missing, while OptionalFunction can be tested
 * before the call. A binding keeps the file open after the Library object is gone.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include "dynamic/library.h"

using namespace Tavolen::Dynamic;

namespace {

std::string fixturePath(char const* name) {
    // Without the variable the path starts at the current directory. The slash makes dlopen open
    // that very path and not search the library directories.
    char const* dir = std::getenv("POSTVANE_FIXTURE_LIBS");
    return std::string(dir ? dir : ".") + "/" + name;
}

// a null-terminated list of names that lives as long as the test needs it
struct Names {
    // The pointers refer to the strings in texts, so they are taken after the move into the
    // member, and texts must not change afterwards. A copy of this object would still point into
    // the first one.
    explicit Names(std::vector<std::string> names) : texts(std::move(names)) {
        for (auto& t : texts) pointers.push_back(t.c_str());
        pointers.push_back(nullptr);
    }
    char const** list() { return pointers.data(); }
    std::vector<std::string> texts;
    std::vector<char const*> pointers;
};

bool isLoaded(std::string const& path) {
    // RTLD_NOLOAD gives a handle only if the file is already loaded, but that handle raises the
    // reference count, so it must be closed or the file would stay loaded.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

} // namespace

TEST(Library, FirstNameThatOpensWins) {
    Names names({"libpostvane-does-not-exist.so.9", fixturePath("libpvfixture_one.so"), fixturePath("libpvfixture_two.so")});
    Library library(names.list());
    ASSERT_TRUE(library.valid());
    EXPECT_TRUE(library.fromFile());
    EXPECT_TRUE(library.error().empty());
    Function<int()> version(library, "pv_version");
    EXPECT_EQ(version(), 1);  // the later, newer name is never tried
    Function<int(int, int)> add(library, "pv_add");
    EXPECT_EQ(add(2, 3), 5);
}

TEST(Library, MissingRequiredFunctionNamesIt) {
    Names names({fixturePath("libpvfixture_two.so")});
    Library library(names.list());
    ASSERT_TRUE(library.valid());
    try {
        Function<int(int, int)> add(library, "pv_add");
        FAIL() << "bound a missing function";
    } catch (std::runtime_error const& e) {
        std::string text = e.what();
        EXPECT_EQ(text.rfind("Method pv_add not found ", 0), 0u) << text;
        EXPECT_NE(text.find("pv_add"), std::string::npos);
    }
    // the file stays open even though it lacks the function
    EXPECT_TRUE(library.valid());
}

TEST(Library, NothingOpensOrEmptyList) {
    Names none({"libpostvane-missing-a.so", "libpostvane-missing-b.so"});
    Library missing(none.list());
    EXPECT_FALSE(missing.valid());
    // fromFile() tells whether names were given, not whether one of them opened; the empty list
    // below gives false.
    EXPECT_TRUE(missing.fromFile());
    EXPECT_EQ(missing.handle(), nullptr);
    EXPECT_THROW((Function<int()>(missing, "pv_version")), std::runtime_error);
    OptionalFunction<int()> optional(missing, "pv_version");
    EXPECT_FALSE(optional);

    Names empty(std::vector<std::string>{});
    Library nothing(empty.list());
    EXPECT_FALSE(nothing.valid());
    EXPECT_FALSE(nothing.fromFile());
    EXPECT_EQ(nothing.symbol("pv_version"), nullptr);
    dlerror();  // no pending loader error: the reason part is empty
    try {
        Function<int()> f(nothing, "pv_version");
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Method pv_version not found ");
    }
}

TEST(Library, OneFileKeepsTheLoaderError) {
    Library library(fixturePath("libpvfixture-nonexistent.so"));
    EXPECT_FALSE(library.valid());
    EXPECT_FALSE(library.error().empty());
    Library good(fixturePath("libpvfixture_one.so"));
    EXPECT_TRUE(good.valid());
    EXPECT_TRUE(good.error().empty());
    EXPECT_NE(good.symbol("pv_add"), nullptr);
    EXPECT_EQ(good.symbol("pv_nothing"), nullptr);
}

TEST(Library, OptionalFunctionTestsBeforeCalling) {
    Names names({fixturePath("libpvfixture_two.so")});
    Library library(names.list());
    OptionalFunction<int()> present(library, "pv_only_in_two");
    OptionalFunction<int()> absent(library, "pv_add");
    ASSERT_TRUE(present);
    EXPECT_EQ(present(), 22);
    EXPECT_FALSE(absent);
    EXPECT_THROW(absent(), std::bad_function_call);
}

TEST(Library, RunningProcessIsValidAndNotFromFile) {
    Library process;
    EXPECT_TRUE(process.valid());
    EXPECT_FALSE(process.fromFile());
    EXPECT_TRUE(process.error().empty());
    // This is the C library's atoi, found because a Library without a name looks in the running
    // process.
    Function<int(char const*)> atoi(process, "atoi");
    EXPECT_EQ(atoi("42"), 42);
}

TEST(Library, LastBindingClosesTheFile) {
    std::string path = fixturePath("libpvfixture_two.so");
    // Nothing else may hold the file, or the last check fails. wrapperLibrary() below keeps it
    // open for the rest of the process once it has been called.
    ASSERT_FALSE(isLoaded(path));
    auto library = std::make_unique<Library>(path);
    auto binding = std::make_unique<Function<int()>>(*library, "pv_version");
    // From here on the binding alone holds the file.
    library.reset();
    EXPECT_TRUE(isLoaded(path));
    EXPECT_EQ((*binding)(), 2);
    binding.reset();
    EXPECT_FALSE(isLoaded(path));
}

namespace {
// the wrapper style: a function-local static binding built on first call
Library& wrapperLibrary() {
    static Library library(fixturePath("libpvfixture_two.so"));
    return library;
}
int wrappedAdd(int a, int b) {
    // When the constructor throws, the static stays uninitialized, so the next call tries again
    // and throws again.
    static Function<int(int, int)> function(wrapperLibrary(), "pv_add");
    return function(a, b);
}
} // namespace

TEST(Library, WrapperWithMissingFunctionFailsAtEveryCall) {
    for (int i = 0; i < 3; ++i) {
        try {
            wrappedAdd(1, 2);
            FAIL();
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Method pv_add not found ", 0), 0u);
        }
    }
}
