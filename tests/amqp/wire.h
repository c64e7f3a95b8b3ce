#pragma once
// Helpers of the wire tests: collect serialised bytes, write and read hex.
#include "amqp/buffers/bytebuffer.h"
#include "amqp/fields/field.h"
#include "amqp/frames/frame.h"
#include "amqp/buffers/inbuffer.h"
#include "amqp/buffers/outbuffer.h"
#include <cstdio>
#include <string>

namespace Testing::Wire {

// An OutBuffer that keeps everything appended, and how many appends there were.
struct Collect : AMQP::OutBuffer {
    std::string bytes;
    int appends = 0;
    void append(const char *data, uint64_t size) override
    {
        bytes.append(data, size);
        ++appends;
    }
};

// "00 0a ff" from bytes
inline std::string hex(const std::string &bytes)
{
    std::string result;
    char part[4];
    for (unsigned char c : bytes) {
        std::snprintf(part, sizeof part, "%s%02X", result.empty() ? "" : " ", c);
        result += part;
    }
    return result;
}

// bytes from "00 0A FF" (spaces ignored)
inline std::string unhex(const std::string &text)
{
    std::string result, digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) result += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return result;
}

inline std::string encode(const AMQP::Field &field)
{
    Collect out;
    field.fill(out);
    return out.bytes;
}

// a frame serialised as a sender does: fill, then the end octet when it needs one
inline std::string serialise(const AMQP::Frame &frame)
{
    Collect out;
    frame.fill(out);
    if (frame.needsSeparator()) out.add(uint8_t(0xCE));
    return out.bytes;
}

} // namespace Testing::Wire
