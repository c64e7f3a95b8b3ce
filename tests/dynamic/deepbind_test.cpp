// The product opens plug-ins and optional libraries with deep binding: a module's own
// functions come before the program's of the same name, and what the module lacks still
// comes from the program. The sanitizer runtime refuses deep binding, so this program
// is built without the sanitizers (in the sanitizer tree too) and checks the mode the
// product uses.
#include "dynamic/library.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
// exported by this program (ENABLE_EXPORTS); the module has its own pvdeep_clash
__attribute__((visibility("default"), noinline)) int pvdeep_clash() { return 1; }
__attribute__((visibility("default"), noinline)) int pvdeep_host_only() { return 7; }
}

namespace {

using namespace Tavolen::Dynamic;

TEST(DeepBinding, TheProductModeBindsModulesToTheirOwnFunctionsFirst) {
    static_assert(openMode & RTLD_DEEPBIND, "this program must see the product's open mode");
    ASSERT_EQ(pvdeep_clash(), 1);
    Library module(std::string(PVTEST_DEEP_MODULE));
    ASSERT_TRUE(module.valid()) << module.error();
    Function<int()> own(module, "pvdeep_own_copy");
    Function<int()> host(module, "pvdeep_host_value");
    EXPECT_EQ(own(), 2);  // its own copy, not the program's
    EXPECT_EQ(host(), 7); // what it lacks comes from the program
    EXPECT_EQ(pvdeep_clash(), 1);
}

} // namespace
