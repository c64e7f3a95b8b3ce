#pragma once
// Helpers of the record-file tests: records as text lines, read back by our reader and
// by the independent decoder.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include "fixture.h"
#include "log/grindel/errors.h"
#include "log/grindel/input.h"
#include "log/grindel/record.h"

namespace GrindelTest {

inline std::string hex(char const* data, size_t size) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        auto byte = static_cast<unsigned char>(data[i]);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

inline std::string scalar(Grindel::Scalar const& s) {
    char bytes[9];
    switch (s.type()) {
    case Grindel::Scalar::Int32: return "i32:" + std::to_string(s.int32());
    case Grindel::Scalar::Int64: return "i64:" + std::to_string(s.int64());
    case Grindel::Scalar::String: return "str:" + hex(s.data(), s.length());
    case Grindel::Scalar::Double: s.dump(bytes); return "dbl:" + hex(bytes + 1, 8);
    default: return "null";
    }
}

// "<split> <index> <kind> <removed> <scalar>..."
inline std::string line(Grindel::Record const& record) {
    std::string text = std::to_string(record.identifier().split()) + " " + std::to_string(record.identifier().index()) +
                       " " + std::to_string(record.kind()) + (record.removed() ? " 1" : " 0");
    for (auto const& s : record.scalars()) text += " " + scalar(s);
    return text + "\n";
}

// every record of a file through our reader, in the decoder's form
inline std::string ours(std::string const& path) {
    unsigned long splits = Grindel::Metadata(path.c_str()).splits();
    std::string text = "splits " + std::to_string(splits) + "\n";
    Grindel::Input input(path, 0, splits);
    while (true) {
        try {
            text += line(Grindel::Record(input));
        } catch (Grindel::Eof const&) {
            break;
        } catch (Grindel::EofError const&) {
            // a record cut short
            text += "eof\n";
            break;
        }
    }
    return text;
}

// the same through the independent decoder, with an "error ..." line for every
// checksum or structure fault it finds
inline std::string theirs(std::string const& path) {
    int status = 0;
    std::string text = Testing::capture(std::string("/usr/bin/python3 ") + GRINDEL_DECODER + " '" + path + "'", &status);
    if (status != 0) text += "error decoder exit status " + std::to_string(status) + "\n";
    return text;
}

inline size_t filesize(std::string const& path) { return Testing::readFile(path).size(); }

} // namespace GrindelTest

#include <vector>
#include <zlib.h>

namespace GrindelTest {

inline uint32_t zcrc(std::string const& bytes, uint32_t previous = 0) {
    return uint32_t(::crc32(previous, reinterpret_cast<unsigned char const*>(bytes.data()), unsigned(bytes.size())));
}

inline std::string le32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = char(value >> (8 * i));
    return bytes;
}

inline std::string le64(uint64_t value) { return le32(uint32_t(value)) + le32(uint32_t(value >> 32)); }

inline std::string be32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = char(value >> (8 * (3 - i)));
    return bytes;
}

inline uint32_t rle32(std::string const& bytes, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + size_t(i)]);
    return value;
}

// A split built by hand from the format tables: header, stored blocks, end marker.
class SplitBuilder {
public:
    SplitBuilder(std::string const& magic, uint64_t splitsize, uint32_t buffersize) {
        std::string header = magic + le32(1) + le64(splitsize) + le32(buffersize);
        header += le32(zcrc(header));
        chain_ = zcrc(header.substr(0, 20));
        bytes_ = header;
    }
    // a block stored as it is
    SplitBuilder& stored(std::string const& content) { return block(0x80000000u | uint32_t(content.size()), content); }
    SplitBuilder& block(uint32_t word, std::string const& payload) {
        std::string block = le32(word) + payload;
        uint32_t checksum = zcrc(block);
        bytes_ += block + le32(checksum);
        chain_ = zcrc(le32(checksum), chain_);
        return *this;
    }
    // the split with its end marker
    std::string str() const { return bytes_ + le32(0xFFFFFFFFu) + le32(chain_); }

private:
    std::string bytes_;
    uint32_t chain_;
};

// the encoding of a record, with or without its checksum
inline std::string encode(Grindel::Record const& record, bool checksum) {
    std::string bytes(record.size() + 4, '\0');
    bytes.resize(record.dump(bytes.data(), checksum));
    return bytes;
}

inline void writeFile(std::string const& path, std::string const& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

} // namespace GrindelTest
