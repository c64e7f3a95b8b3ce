#pragma once

namespace Tavolen::Toolbox {

// UUIDs through libuuid, opened at run time. Holds no value of its own.
class Uuid {
public:
    // whether libuuid was opened
    static bool valid();
    // writes the 16 bytes of a new UUID; throws std::runtime_error without libuuid
    static void generate(unsigned char* uuid);
    // writes the 36-character text and a NUL into a buffer of at least 37 bytes
    static void unparse(unsigned char* uuid, char* text);
};

} // namespace Tavolen::Toolbox
