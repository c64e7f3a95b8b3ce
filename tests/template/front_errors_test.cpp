/*
 * Checks that a buffer hands back the bytes, size and version it was given, and that both error
 * classes put their prefix in front of the message.
 */
#include <gtest/gtest.h>

#include <string>

#include "template/errors.h"
#include "template/source.h"

namespace {

TEST(QuilletSource, BufferKeepsEveryByteAndTheVersion) {
    const char text[] = "a\0b{$x}\0";
    // sizeof counts the terminator that the compiler adds, so 9 - 1 = 8 keeps the zero written at
    // the end as part of the text.
    Quillet::Buffer buffer(text, sizeof text - 1, 2);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(text, sizeof text - 1));
    EXPECT_EQ(buffer.size(), 8u);
    EXPECT_EQ(buffer.version(), 2);
    EXPECT_FALSE(buffer.library());
    EXPECT_STREQ(buffer.name(), "");
}

TEST(QuilletErrors, Messages) {
    Quillet::CompileError withLine("Unknown token", 3);
    EXPECT_STREQ(withLine.what(), "Compile error at line 3: Unknown token");
    EXPECT_EQ(withLine.line(), 3);

    // Without a line argument the message has no line part and line() is -1.
    Quillet::CompileError withoutLine("Default internal toPointer implementation called");
    EXPECT_STREQ(withoutLine.what(), "Compile error: Default internal toPointer implementation called");
    EXPECT_EQ(withoutLine.line(), -1);

    Quillet::RunTimeError runtime("Division by zero");
    EXPECT_STREQ(runtime.what(), "RunTimeError: Division by zero");
    // Reading through the base shows that a handler for std::runtime_error sees the prefix too.
    const std::runtime_error& base = runtime;
    EXPECT_STREQ(base.what(), "RunTimeError: Division by zero");
}

}  // namespace
