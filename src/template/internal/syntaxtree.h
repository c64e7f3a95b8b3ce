#pragma once
// The parser front and the syntax tree it builds.
#include <memory>
#include <string>

#include "template/internal/statements.h"

namespace Quillet {
class Source;
}

namespace Quillet::Internal {

// Feeds tokens into the parser (a stack of at most 1000 entries) and keeps what
// it builds: the root statements, the declared escaping mode and whether any
// expression reads a variable.
class TokenProcessor {
public:
    TokenProcessor();
    TokenProcessor(const TokenProcessor&) = delete;
    TokenProcessor& operator=(const TokenProcessor&) = delete;
    virtual ~TokenProcessor();

    // feeds one token (kind 0 is the end of input); takes the token object
    // (which may be null); true while no error was found
    virtual bool process(int kind, Token* token);

    bool personalized() const { return _personalized; }
    // the root statements, null while nothing was parsed
    const Statements* statements() const { return _statements.get(); }
    const std::string& error() const { return _error; }
    // the declared escaping mode: "raw" unless the text starts with a mode tag
    const std::string& mode() const { return *_mode; }

    // code generation from the root; nothing when the text was empty
    void generate(Generator* generator) const;

    // used by the scanner and the grammar actions
    void setError(const std::string& error) { _error = error; }
    void appendError(const std::string& error) { _error += error; }
    void setPersonalized() { _personalized = true; }
    void setRoot(Statements* statements) { _statements.reset(statements); }
    void setMode(Token* mode) { _mode.reset(mode); }
    // checks that a node built by the grammar stays within the nesting bound
    void checkDepth(const Expression* expression);
    // the parser reports that its stack would grow beyond its bound
    void stackOverflow();
    // one more elseif branch; beyond maxBranches the text is refused
    void countBranch();

    // most nested levels of an expression tree (the parser stack bounds the rest)
    static constexpr unsigned maxDepth = 1000;
    // most elseif branches of a text (each nests the tree one level deeper)
    static constexpr unsigned maxBranches = 1000;

private:
    void* _parser;
    bool _personalized = false;
    std::unique_ptr<Statements> _statements;
    std::string _error;
    std::unique_ptr<Token> _mode;
    // set when the parser dropped the token it was given without taking it
    bool _overflowed = false;
    unsigned _branches = 0;
};

// A token processor that has been fed a whole text.
class SyntaxTree : public TokenProcessor {};

// Scans and parses the source's text (with the scanner of its syntax version)
// into the tree; throws CompileError naming the line where scanning stopped.
void parse(SyntaxTree& tree, const Source& source);

}  // namespace Quillet::Internal
