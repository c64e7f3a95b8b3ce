#pragma once
// Compilation of template text for running in this process: the syntax tree is
// lowered, in one pass with an operand stack, into a compact array of typed
// instructions that an interpreter loop runs. Everything that touches values,
// variables, modifiers, iteration, regular expressions or output is a direct
// call of a run-time callback; typed arithmetic, comparisons and branches are
// instructions of their own. Results are the same as those of the C source of a
// precompiled library built from the same tree.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "template/internal/executor.h"
#include "template/internal/generator.h"
#include "template/internal/syntaxtree.h"

namespace Quillet {
class Source;
}

namespace Quillet::Internal {

// A failure while a template is lowered, by code (-4: out of memory).
class JitException : public std::runtime_error {
public:
    explicit JitException(int code);
    int code() const { return _code; }
    [[noreturn]] static void handler(int code);

private:
    int _code;
};

// The block at the end of the code that reports a failure and returns.
class ErrorLabel {
public:
    ErrorLabel(const char* message, uint32_t label) : message(message), label(label) {}
    virtual ~ErrorLabel() = default;
    const char* message;
    uint32_t label;
};

// One instruction: an operation, a flag or jump target, and one immediate (a
// constant text with its size, an integer or a double). Texts point into the
// kept syntax tree.
struct Instruction {
    uint8_t op;
    uint8_t flag = 0;
    uint32_t target = 0;
    union {
        struct {
            const char* text;
            std::size_t size;
        } string;
        int64_t integer;
        double real;
    };
    Instruction() : op(0), string{nullptr, 0} {}
};

class Bytecode : public Generator, public Executor {
public:
    // parses and lowers at once; throws CompileError when the text does not compile
    explicit Bytecode(const Source& source);
    ~Bytecode() override;

    void process(Handler& handler) override;
    std::string compile() override;
    std::string encoding() override;
    bool personalized() const override;

    // the lowered code (for tests and measurements)
    const std::vector<Instruction>& code() const { return _code; }
    std::size_t depth() const { return _depth; }

    void raw(const std::string& text) override;
    void output(const Variable* variable) override;
    void output(const Filter* filter) override;
    void write(const Expression* expression) override;
    void condition(const Expression* expression, const Statements* thenBranch, const Statements* elseBranch) override;
    void varPointer(const Variable* parent, const std::string& name) override;
    void varPointer(const Variable* parent, const Expression* key) override;
    void varPointer(const std::string& name) override;
    void stringValue(const std::string& value) override;
    void integerValue(int64_t value) override;
    void doubleValue(double value) override;
    void stringVariable(const Variable* variable) override;
    void integerVariable(const Variable* variable) override;
    void booleanVariable(const Variable* variable) override;
    void doubleVariable(const Variable* variable) override;
    void variable(const Variable* variable) override;
    void pointerString(const Expression* expression) override;
    void pointerInteger(const Expression* expression) override;
    void pointerDouble(const Expression* expression) override;
    void pointerBoolean(const Expression* expression) override;
    void negateBoolean(const Expression* expression) override;
    void integerPlus(const Expression* left, const Expression* right) override;
    void doublePlus(const Expression* left, const Expression* right) override;
    void pointerPlus(const Expression* left, const Expression* right) override;
    void integerMinus(const Expression* left, const Expression* right) override;
    void doubleMinus(const Expression* left, const Expression* right) override;
    void pointerMinus(const Expression* left, const Expression* right) override;
    void integerMultiply(const Expression* left, const Expression* right) override;
    void doubleMultiply(const Expression* left, const Expression* right) override;
    void pointerMultiply(const Expression* left, const Expression* right) override;
    void integerDivide(const Expression* left, const Expression* right) override;
    void doubleDivide(const Expression* left, const Expression* right) override;
    void pointerDivide(const Expression* left, const Expression* right) override;
    void integerModulo(const Expression* left, const Expression* right) override;
    void pointerModulo(const Expression* left, const Expression* right) override;
    void equals(const Expression* left, const Expression* right) override;
    void notEquals(const Expression* left, const Expression* right) override;
    void greater(const Expression* left, const Expression* right) override;
    void greaterEquals(const Expression* left, const Expression* right) override;
    void lesser(const Expression* left, const Expression* right) override;
    void lesserEquals(const Expression* left, const Expression* right) override;
    void regex(const Expression* subject, const Expression* pattern) override;
    void booleanAnd(const Expression* left, const Expression* right) override;
    void booleanOr(const Expression* left, const Expression* right) override;
    void modifiers(const Modifiers* modifiers, const Variable* variable) override;
    void modifiersString(const Modifiers* modifiers, const Variable* variable) override;
    void modifiersBoolean(const Modifiers* modifiers, const Variable* variable) override;
    void modifiersDouble(const Modifiers* modifiers, const Variable* variable) override;
    void parameters(const Parameters* parameters) override;
    void foreach(const Variable* source, const std::string& key, const std::string& value, const Statements* body,
                 const Statements* elseBranch) override;
    void assign(const std::string& name, const Expression* expression) override;

    // kinds of operand stack entries while lowering (a string takes two)
    enum class Kind : uint8_t { Integer, Double, Pointer, Text, Size, List, Iterator, Regex };

private:
    void emit(uint8_t op, Kind pushes);
    Instruction& emit(uint8_t op);
    Instruction& emitText(uint8_t op, const std::string& text);
    void push(Kind kind);
    Kind pop();
    void pop(Kind expected);
    void popString();
    uint32_t label();
    void place(uint32_t label);
    void jump(uint8_t op, uint32_t label);
    void add(const ErrorLabel& label);

    void pointer(const Variable* variable);
    void integerExpression(const Expression* expression);
    void booleanExpression(const Expression* expression);
    void doubleExpression(const Expression* expression);
    void pointerExpression(const Expression* expression);
    void stringExpression(const Expression* expression);
    void binary(const Expression* left, const Expression* right, void (Bytecode::*form)(const Expression*),
                uint8_t op, Kind result);
    void comparison(const Expression* left, const Expression* right, bool equal);
    void ordering(const Expression* left, const Expression* right, uint8_t integerOp, uint8_t doubleOp);

    SyntaxTree _tree;
    std::vector<Instruction> _code;
    std::vector<uint32_t> _labels;
    std::vector<Kind> _stack;
    // names the tree hands over as copies (a loop's key name), kept for the code
    std::deque<std::string> _names;
    std::size_t _depth = 0;
    ErrorLabel _division;
    ErrorLabel _regex;
};

}  // namespace Quillet::Internal
