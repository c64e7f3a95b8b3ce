/*
 * Holds the statement half of the syntax tree, built from raw pointers that each node takes over
 * and frees with itself. Generation enters at a Statements list, which calls generate() on its
 * children, and each child passes its parts to the Generator. Generation is const, so it leaves
 * the tree as built. IfChain is no node but a helper that nests elseif branches while they are
 * read.
 */
#pragma once
// Statement nodes of the syntax tree.
#include <memory>
#include <string>
#include <vector>

#include "template/internal/expressions.h"

namespace Quillet::Internal {

class Statement {
public:
    virtual ~Statement() = default;
    virtual void generate(Generator* generator) const = 0;
};

// statements in source order
class Statements : public Statement {
public:
    // Takes ownership of the first statement, so a list starts with one entry; an absent branch is
    // a null Statements pointer instead.
    explicit Statements(Statement* first) { add(first); }
    void add(Statement* statement) { _statements.emplace_back(statement); }
    const std::vector<std::unique_ptr<Statement>>& statements() const { return _statements; }
    void generate(Generator* generator) const override;

private:
    std::vector<std::unique_ptr<Statement>> _statements;
};

// text copied to the output
class RawStatement : public Statement {
public:
    explicit RawStatement(Token* text) : _text(text) {}
    const std::string& text() const { return *_text; }
    void generate(Generator* generator) const override;

private:
    std::unique_ptr<Token> _text;
};

// {expression}
class ExpressionStatement : public Statement {
public:
    explicit ExpressionStatement(Expression* expression) : _expression(expression) {}
    const Expression* expression() const { return _expression.get(); }
    void generate(Generator* generator) const override;

private:
    std::unique_ptr<Expression> _expression;
};

// {if}..{elseif}..{else}..{/if}; the else branch may be null
class IfStatement : public Statement {
public:
    IfStatement(Expression* condition, Statements* thenBranch, Statements* elseBranch)
        : _condition(condition), _then(thenBranch), _else(elseBranch) {}
    const Expression* condition() const { return _condition.get(); }
    const Statements* thenBranch() const { return _then.get(); }
    const Statements* elseBranch() const { return _else.get(); }
    // Takes ownership of the branch and deletes any else branch set before.
    void otherwise(Statements* branch) { _else.reset(branch); }
    void generate(Generator* generator) const override;

private:
    std::unique_ptr<Expression> _condition;
    std::unique_ptr<Statements> _then;
    std::unique_ptr<Statements> _else;
};

// an if statement while its elseif branches are read: each branch is the else
// branch of the one before
class IfChain {
public:
    // Owns the whole chain through its first statement until release().
    explicit IfChain(IfStatement* first) : _root(first), _last(first) {}
    // For if a, elseif b, elseif c: add(b) makes b the sole statement of a's else branch, then
    // add(c) does the same inside b. Each elseif therefore nests the tree one level deeper.
    void add(IfStatement* next) {
        _last->otherwise(new Statements(next));
        _last = next;
    }
    // Goes to the newest if, so the final else runs only when every condition before it was false.
    void otherwise(Statements* branch) { _last->otherwise(branch); }
    // The caller owns the tree from here on. Without this call, the chain's destructor frees all
    // branches added so far.
    IfStatement* release() { return _root.release(); }

private:
    std::unique_ptr<IfStatement> _root;
    // Not owned: points at the innermost if, which lies inside the tree held by _root.
    IfStatement* _last;
};

// {foreach}..{foreachelse}..{/foreach}; key and else branch may be null
class ForEachStatement : public Statement {
public:
    ForEachStatement(Variable* source, Token* key, Token* value, Statements* body, Statements* elseBranch)
        : _source(source), _key(key), _value(value), _body(body), _else(elseBranch) {}
    const Variable* source() const { return _source.get(); }
    // the key name, empty when there is none
    std::string key() const { return _key ? std::string(*_key) : std::string(); }
    // Dereferenced without a check, so unlike the key the value token must be present.
    const std::string& value() const { return *_value; }
    const Statements* body() const { return _body.get(); }
    const Statements* elseBranch() const { return _else.get(); }
    void generate(Generator* generator) const override;

private:
    std::unique_ptr<Variable> _source;
    std::unique_ptr<Token> _key;
    std::unique_ptr<Token> _value;
    std::unique_ptr<Statements> _body;
    std::unique_ptr<Statements> _else;
};

// {assign expr to $name} and {$name = expr}
class AssignStatement : public Statement {
public:
    AssignStatement(Token* name, Expression* value) : _name(name), _value(value) {}
    const std::string& name() const { return *_name; }
    const Expression* value() const { return _value.get(); }
    void generate(Generator* generator) const override;

private:
    std::unique_ptr<Token> _name;
    std::unique_ptr<Expression> _value;
};

}  // namespace Quillet::Internal
