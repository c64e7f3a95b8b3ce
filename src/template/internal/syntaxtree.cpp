/*
 * Drives the generated parser and turns its outcome into a syntax tree or a CompileError. parse()
 * picks a scanner by syntax version and lets it feed the tree, whose process() pushes each token
 * into the parser. The parser gets the processor with every token, so checks made during a push
 * can record an error there, and process() then reports it by returning false.
 */
#include "template/internal/syntaxtree.h"

#include <cstdlib>

#include "grammar.h"
#include "template/errors.h"
#include "template/internal/tokennames.h"
#include "template/internal/tokenizer.h"
#include "template/source.h"

// the generated parser
void* QuilletParseAlloc(void* (*allocate)(std::size_t));
void QuilletParse(void* parser, int kind, Quillet::Internal::Token* token, Quillet::Internal::TokenProcessor* processor);
void QuilletParseFree(void* parser, void (*release)(void*));

namespace Quillet::Internal {

namespace {

// in token-number order
const char* const names[] = {
    "$",          "OR",     "AND",        "NOT",   "EQ",         "NE",         "REGEX",          "LT",
    "LE",         "GT",     "GE",         "INTEGER", "DOUBLE",   "PLUS",       "MINUS",          "MULTIPLY",
    "DIVIDE",     "MOD",    "COLON",      "PIPE",  "DOT",        "LBRACK",     "RBRACK",         "MODE",
    "IDENTIFIER", "END_BRACES", "ESCAPE", "RAW",   "EXPRESSION", "IF",         "ENDIF",          "ELSE",
    "ELSEIF",     "FOREACH", "VARIABLE",  "IN",    "ENDFOREACH", "AS",         "ASSIGN_FOREACH", "FOREACH_ELSE",
    "ASSIGN",     "TO",     "IS",         "LPAREN", "RPAREN",    "TRUE",       "FALSE",          "STRING",
};

// Ties the table to the grammar's numbering: 48 names for kinds 0 to 47. The spot checks below
// also catch tokens that were reordered without changing the count.
static_assert(sizeof(names) / sizeof(names[0]) == TK_STRING + 1);
static_assert(TK_OR == 1 && TK_GE == 10 && TK_INTEGER == 11 && TK_MOD == 17 && TK_COLON == 18 && TK_PIPE == 19);
static_assert(TK_RBRACK == 22 && TK_MODE == 23 && TK_END_BRACES == 25 && TK_RAW == 27 && TK_VARIABLE == 34);
static_assert(TK_ASSIGN == 40 && TK_IS == 42 && TK_LPAREN == 43 && TK_TRUE == 45);

}  // namespace

// Kinds outside the table give "?" instead of reading past its ends.
const char* tokenName(int kind) {
    if (kind < 0 || kind > TK_STRING) return "?";
    return names[kind];
}

TokenProcessor::TokenProcessor() : _parser(QuilletParseAlloc(std::malloc)), _mode(std::make_unique<Token>("raw")) {
    if (!_parser) throw std::bad_alloc();
}

TokenProcessor::~TokenProcessor() {
    // releases whatever is left on the parser stack
    QuilletParseFree(_parser, std::free);
}

bool TokenProcessor::process(int kind, Token* token) {
    // Cleared for each token, since a flag left from an earlier one would delete a token the
    // parser has already taken.
    _overflowed = false;
    QuilletParse(_parser, kind, token, this);
    // a token that would have overflowed the stack was not taken by the parser
    if (_overflowed) delete token;
    // The error text persists between calls, so once one is recorded later tokens report failure
    // too.
    return _error.empty();
}

void TokenProcessor::generate(Generator* generator) const {
    if (_statements) _statements->generate(generator);
}

void TokenProcessor::checkDepth(const Expression* expression) {
    // a longer chain (a + b + c ..., $a|m|m ..., $a.b.c ...) would make every
    // later walk of the tree recurse deeper than the parser's own bound
    if (expression->depth() > maxDepth && _error.empty()) _error = "Stack overflow";
}

// Counts over the whole text, not per if statement: the 1000th branch passes and the 1001st sets
// the error, unless an earlier one is already recorded.
void TokenProcessor::countBranch() {
    if (++_branches > maxBranches && _error.empty()) _error = "Too many elseif branches";
}

// Replaces any earlier error, and tells process() that the current token is still its own to
// delete.
void TokenProcessor::stackOverflow() {
    _error = "Stack overflow";
    _overflowed = true;
}

void parse(SyntaxTree& tree, const Source& source) {
    // Declared outside the choice because its line number is still needed after scanning fails.
    std::unique_ptr<Scanner> scanner;
    // Any version other than 1 is read with the v2 syntax.
    if (source.version() == 1) scanner = std::make_unique<v1::Tokenizer>();
    else scanner = std::make_unique<v2::Tokenizer>();
    if (!scanner->process(tree, source.data(), source.size())) throw CompileError(tree.error(), scanner->line());
}

}  // namespace Quillet::Internal
