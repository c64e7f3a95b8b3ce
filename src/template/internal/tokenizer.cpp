/*
 * Drives a reentrant flex scanner over template text and hands each token to a TokenProcessor,
 * closing with kind 0 and a null token. During qscanlex the rules collect text in _pending, and
 * process() passes it on after the call returns. The memory functions record their blocks in
 * _blocks and charge them to _memoryLeft, so finish() can free whatever is still held.
 */
#include "template/internal/tokenizer.h"

#include <algorithm>
#include <cstdlib>

#include "scanner.h"
#include "template/errors.h"
#include "template/internal/syntaxtree.h"

namespace Quillet::Internal {

void scannerFailure(const char* message) { throw CompileError(std::string("scanner failure: ") + message); }

Scanner::Scanner(int version, std::size_t memoryLimit) : _version(version), _memoryLeft(memoryLimit) {
    yyscan_t scanner = nullptr;
    if (qscanlex_init_extra(this, &scanner) != 0) {
        // A constructor that throws gets no destructor call, so blocks left by the failed setup
        // are freed here.
        finish();
        throw CompileError("scanner failure: out of memory");
    }
    _scanner = scanner;
}

Scanner::~Scanner() { finish(); }

void Scanner::finish() {
    // The buffer goes before the scanner that its deletion needs; clearing both pointers makes a
    // second call harmless.
    if (_buffer) qscan_delete_buffer(static_cast<YY_BUFFER_STATE>(_buffer), _scanner);
    _buffer = nullptr;
    if (_scanner) qscanlex_destroy(_scanner);
    _scanner = nullptr;
    // whatever the machinery left behind when it failed halfway
    for (auto& block : _blocks) std::free(block.first);
    _blocks.clear();
}

bool Scanner::process(TokenProcessor& processor, const char* data, std::size_t size) {
    if (size == 0) return true;

    // the scanner works on a copy that ends in two zero bytes
    _copy.reserve(size + 2);
    _copy.assign(data, size);
    _copy.append(2, '\0');
    _buffer = qscan_scan_buffer(_copy.data(), _copy.size(), _scanner);

    auto release = [this]() {
        qscan_delete_buffer(static_cast<YY_BUFFER_STATE>(_buffer), _scanner);
        _buffer = nullptr;
        _pending.reset();
    };

    while (true) {
        int kind = qscanlex(_scanner);
        if (kind == 0) {
            // text that was still being collected (an unclosed literal block
            // or string) is dropped
            release();
            return processor.process(0, nullptr);
        }
        if (kind == unknownToken) {
            processor.setError("Unknown token");
            release();
            return false;
        }
        // _pending gives up the token here and is empty for the next one; a kind without text
        // arrives as a null pointer.
        if (!processor.process(kind, _pending.release())) {
            release();
            return false;
        }
    }
}

void* Scanner::allocate(std::size_t size) {
    if (size > _memoryLeft) return nullptr;
    // Room is made first, so that recording the block cannot throw after malloc and leak it.
    _blocks.reserve(_blocks.size() + 1);
    void* block = std::malloc(size ? size : 1);
    if (!block) return nullptr;
    _blocks.emplace_back(block, size);
    _memoryLeft -= size;
    return block;
}

void* Scanner::reallocate(void* block, std::size_t size) {
    if (!block) return allocate(size);
    auto found = std::find_if(_blocks.begin(), _blocks.end(), [block](auto& b) { return b.first == block; });
    if (found == _blocks.end()) return nullptr;
    if (size > found->second && size - found->second > _memoryLeft) return nullptr;
    void* moved = std::realloc(block, size ? size : 1);
    if (!moved) return nullptr;
    // With 100 bytes left, growing a block from 40 to 60 leaves 100 + 40 - 60 = 80.
    _memoryLeft = _memoryLeft + found->second - size;
    *found = {moved, size};
    return moved;
}

void Scanner::release(void* block) {
    auto found = std::find_if(_blocks.begin(), _blocks.end(), [block](auto& b) { return b.first == block; });
    if (found == _blocks.end()) return;
    _memoryLeft += found->second;
    std::free(block);
    _blocks.erase(found);
}

}  // namespace Quillet::Internal
