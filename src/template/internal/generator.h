#pragma once
// The operations through which a syntax tree is turned into executable form.
//
// Code generation is one recursive walk: statements call statement operations,
// and each operation asks the nodes it receives for the conversions it needs
// (toInteger, toDouble, toBoolean, toString, toPointer, pointer, output,
// generate), which call further operations. A value operation leaves one value
// of its kind for the operation that asked for it; a statement operation
// leaves nothing.
#include <cstdint>
#include <string>

namespace Quillet::Internal {

class Expression;
class Variable;
class Filter;
class Statements;
class Modifiers;
class Parameters;

class Generator {
public:
    virtual ~Generator() = default;

    // statement: append text unchanged
    virtual void raw(const std::string& text) = 0;
    // statement: append the variable's string form, escaped (asks its pointer)
    virtual void output(const Variable* variable) = 0;
    // statement: append the filtered value, escaped unless one of the filter's
    // own modifiers is named "raw" (asks the filter's pointer)
    virtual void output(const Filter* filter) = 0;
    // statement: append an expression by its static type
    virtual void write(const Expression* expression) = 0;
    // statement: run one branch or the other (else branch may be null)
    virtual void condition(const Expression* expression, const Statements* thenBranch, const Statements* elseBranch) = 0;

    // value pointer: member of the parent by name
    virtual void varPointer(const Variable* parent, const std::string& name) = 0;
    // value pointer: member of the parent chosen by a key expression
    virtual void varPointer(const Variable* parent, const Expression* key) = 0;
    // value pointer: the variable of that name
    virtual void varPointer(const std::string& name) = 0;

    // constants
    virtual void stringValue(const std::string& value) = 0;
    virtual void integerValue(int64_t value) = 0;
    virtual void doubleValue(double value) = 0;

    // conversions of a variable's value (each asks the variable's pointer)
    virtual void stringVariable(const Variable* variable) = 0;
    virtual void integerVariable(const Variable* variable) = 0;
    virtual void booleanVariable(const Variable* variable) = 0;
    virtual void doubleVariable(const Variable* variable) = 0;
    virtual void variable(const Variable* variable) = 0;

    // value pointers to new values made from an expression
    virtual void pointerString(const Expression* expression) = 0;
    virtual void pointerInteger(const Expression* expression) = 0;
    virtual void pointerDouble(const Expression* expression) = 0;
    virtual void pointerBoolean(const Expression* expression) = 0;

    // boolean: negation
    virtual void negateBoolean(const Expression* expression) = 0;

    // arithmetic, as integer, double or value pointer
    virtual void integerPlus(const Expression* left, const Expression* right) = 0;
    virtual void doublePlus(const Expression* left, const Expression* right) = 0;
    virtual void pointerPlus(const Expression* left, const Expression* right) = 0;
    virtual void integerMinus(const Expression* left, const Expression* right) = 0;
    virtual void doubleMinus(const Expression* left, const Expression* right) = 0;
    virtual void pointerMinus(const Expression* left, const Expression* right) = 0;
    virtual void integerMultiply(const Expression* left, const Expression* right) = 0;
    virtual void doubleMultiply(const Expression* left, const Expression* right) = 0;
    virtual void pointerMultiply(const Expression* left, const Expression* right) = 0;
    virtual void integerDivide(const Expression* left, const Expression* right) = 0;
    virtual void doubleDivide(const Expression* left, const Expression* right) = 0;
    virtual void pointerDivide(const Expression* left, const Expression* right) = 0;
    virtual void integerModulo(const Expression* left, const Expression* right) = 0;
    virtual void pointerModulo(const Expression* left, const Expression* right) = 0;

    // comparisons, as booleans
    virtual void equals(const Expression* left, const Expression* right) = 0;
    virtual void notEquals(const Expression* left, const Expression* right) = 0;
    virtual void greater(const Expression* left, const Expression* right) = 0;
    virtual void greaterEquals(const Expression* left, const Expression* right) = 0;
    virtual void lesser(const Expression* left, const Expression* right) = 0;
    virtual void lesserEquals(const Expression* left, const Expression* right) = 0;
    // boolean: whether the pattern is found in the subject
    virtual void regex(const Expression* subject, const Expression* pattern) = 0;

    // logic, as booleans
    virtual void booleanAnd(const Expression* left, const Expression* right) = 0;
    virtual void booleanOr(const Expression* left, const Expression* right) = 0;

    // value pointer: the variable's value passed through each modifier in order
    virtual void modifiers(const Modifiers* modifiers, const Variable* variable) = 0;
    // conversions of the result of modifiers()
    virtual void modifiersString(const Modifiers* modifiers, const Variable* variable) = 0;
    virtual void modifiersBoolean(const Modifiers* modifiers, const Variable* variable) = 0;
    virtual void modifiersDouble(const Modifiers* modifiers, const Variable* variable) = 0;

    // parameter list holding each literal, in order
    virtual void parameters(const Parameters* parameters) = 0;

    // statement: iterate the source's value; the key name is empty when there is none
    virtual void foreach(const Variable* source, const std::string& key, const std::string& value,
                         const Statements* body, const Statements* elseBranch) = 0;

    // statement: bind a local of the run to the expression's value
    virtual void assign(const std::string& name, const Expression* expression) = 0;
};

}  // namespace Quillet::Internal
