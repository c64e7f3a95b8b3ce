#pragma once
// Writes a template as C source for a precompiled template library: every access
// to values, variables, modifiers, output and iteration is a call through the
// callback table of "quillet/callbacks.h".
//
// Each operand is evaluated exactly once and in the order of the native back end
// (left before right, a divisor before its dividend, a pattern before its
// subject): an operand with effects that something else with effects follows is
// kept in a temporary declared in the statement's own block.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "template/internal/generator.h"

namespace Quillet {
class Source;
}

namespace Quillet::Internal {

class SyntaxTree;
class TokenProcessor;

class CCode : public Generator {
public:
    explicit CCode(const TokenProcessor& tree);
    // parses the source first; throws CompileError when it does not parse
    explicit CCode(const Source& source);

    // the complete C source
    const std::string& text() const { return _text; }

    // the code of one block (a branch, a loop body, the template) beyond which
    // further statements go to a function of their own, in bytes; gcc's time grows
    // faster than linearly with the size of a function
    static constexpr std::size_t functionSize = 16384;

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

    // a text as the body of a C string literal
    static std::string escape(const std::string& text);

private:
    // what evaluating an expression may do besides giving its result
    enum Effect { Pure = 0, Quiet = 1, Side = 2 };
    // one generated operand: statements to run first, then one C expression per
    // part (a string has two: pointer and byte count)
    struct Form {
        std::string prelude;
        std::vector<std::pair<std::string, std::string>> parts;  // C type, expression
        Effect effect = Pure;
        const std::string& expr(std::size_t index = 0) const { return parts.at(index).second; }
    };

    void write(const TokenProcessor& tree);
    void push(std::string prelude, const char* type, std::string expression, Effect effect);
    Form pop();
    Form integerForm(const Expression* expression);
    Form doubleForm(const Expression* expression);
    Form booleanForm(const Expression* expression);
    Form stringForm(const Expression* expression);
    Form pointerForm(const Expression* expression);
    Form pointerForm(const Variable* variable);
    // the preludes of the operands in evaluation order; operands with effects that
    // would run out of order are moved into temporaries
    std::string sequence(std::vector<Form*> operands);
    // keeps every part in a temporary
    void hoist(Form& form, std::string& prelude);
    void statement(const std::string& prelude, const std::string& text);
    void binary(const Expression* left, const Expression* right, Form (CCode::*form)(const Expression*),
                const char* type, const char* before, const char* middle, Effect effect);
    void divide(const Expression* left, const Expression* right, bool remainder, bool doubles);
    void pointerDivision(const Expression* left, const Expression* right, const char* callback);
    void comparison(const Expression* left, const Expression* right, const char* op);
    void ordering(const Expression* left, const Expression* right, const char* op);
    std::string temporary();

    // starts a statement of the current block: moves the block's code so far into
    // a function of its own once it has grown beyond functionSize
    void begin();
    // the code of a block that the callable generates, with the calls of the
    // functions its earlier statements were moved to
    template <typename Generate>
    std::string block(Generate generate);

    // the code of the block being written (the blocks around it are saved)
    std::ostringstream _stream;
    std::vector<std::ostringstream> _saved;
    // per open block: calls of the functions its statements were moved to
    std::vector<std::string> _calls;
    // the functions written so far, and the whole source once done
    std::string _functions;
    unsigned _parts = 0;
    std::string _text;
    std::vector<Form> _forms;
    unsigned _temporaries = 0;
};

}  // namespace Quillet::Internal
