#pragma once
// The scanners of the two syntax versions: template text into tokens, handed
// one by one to a token processor.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "template/internal/token.h"

namespace Quillet::Internal {

class TokenProcessor;

// What the two versions share. A scanner is made for one process() call.
class Scanner {
public:
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;
    virtual ~Scanner();

    // scans the text and feeds every token to the processor; true when the
    // whole text was scanned and parsed without error
    bool process(TokenProcessor& processor, const char* data, std::size_t size);

    // the line at which scanning stopped (counting from 1)
    int32_t line() const { return _line; }
    int version() const { return _version; }

    // used by the scanner rules
    void newline() { ++_line; }
    void text(const char* data, std::size_t size) { _pending = std::make_unique<Token>(data, size); }
    void append(const char* data, std::size_t size) { _pending->append(data, size); }

    // memory of the scanner machinery (every block is freed with the scanner)
    void* allocate(std::size_t size);
    void* reallocate(void* block, std::size_t size);
    void release(void* block);

protected:
    // memoryLimit bounds the bytes that the scanner machinery may hold at once
    Scanner(int version, std::size_t memoryLimit);

private:
    void finish();

    int _version;
    void* _scanner = nullptr;
    int32_t _line = 1;
    std::unique_ptr<Token> _pending;
    // the scanned copy of the text with its two closing zero bytes
    std::string _copy;
    void* _buffer = nullptr;
    std::size_t _memoryLeft;
    std::vector<std::pair<void*, std::size_t>> _blocks;
};

namespace v1 {
// version 1: "{ ... }" with a space after the brace is raw text
class Tokenizer : public Scanner {
public:
    explicit Tokenizer(std::size_t memoryLimit = SIZE_MAX) : Scanner(1, memoryLimit) {}
};
}  // namespace v1

namespace v2 {
// version 2: a brace before white space is raw; "=~" is the regex match operator
class Tokenizer : public Scanner {
public:
    explicit Tokenizer(std::size_t memoryLimit = SIZE_MAX) : Scanner(2, memoryLimit) {}
};
}  // namespace v2

// the failure of the scanner machinery (exhausted memory): throws CompileError
[[noreturn]] void scannerFailure(const char* message);

}  // namespace Quillet::Internal
