#pragma once
// Helpers of the report tests: messages held in exactly sized heap blocks (so that
// AddressSanitizer sees any read past the end of the message text), line-end variants,
// and Python's email package as the independent reader and fixture maker.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include "mime/object.h"

namespace ReportTest {

// the text in a block of its exact size, without a terminating NUL
class Exact {
public:
    explicit Exact(std::string const& text) : size_(text.size()), data_(new char[text.size() ? text.size() : 1]) {
        std::memcpy(data_.get(), text.data(), text.size());
    }
    char const* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::unique_ptr<char[]> data_;
};

// A received message: its text and the object parsed over it.
class Received {
public:
    explicit Received(std::string const& text) : text_(text), object_(text_.data(), text_.size()) {}
    Tavolen::Mime::Object& object() { return object_; }
    Tavolen::Mime::Object const* operator->() const { return &object_; }
    Tavolen::Mime::Object const& operator*() const { return object_; }

private:
    Exact text_;
    Tavolen::Mime::Object object_;
};

inline std::string crlf(std::string const& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 20);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// white space runs as one blank, none at either end
inline std::string unfolded(std::string const& text) {
    std::istringstream words(text);
    std::string word, out;
    while (words >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

// runs a Python script of the source tree with /usr/bin/python3; standard input from
// the text, standard output returned
inline std::string python(std::string const& script, std::string const& arguments, std::string const& input = "") {
    char dir[] = "/tmp/reportpeerXXXXXX";
    if (!mkdtemp(dir)) return "mkdtemp failed";
    std::string base(dir);
    std::ofstream(base + "/in.eml", std::ios::binary) << input;
    std::string command = "/usr/bin/python3 " + std::string(POSTVANE_SOURCE_DIR) + "/tests/mail/" + script + " " +
                          arguments + " < " + base + "/in.eml 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        pclose(pipe);
    }
    std::remove((base + "/in.eml").c_str());
    rmdir(dir);
    return output;
}

} // namespace ReportTest
