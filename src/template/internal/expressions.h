#pragma once
// Expression nodes of the syntax tree. A node evaluates nothing itself: for each
// kind of value a generator asks of it, it names the generator operation that
// produces that kind.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "template/internal/generator.h"
#include "template/internal/token.h"

namespace Quillet::Internal {

// static type of an expression
enum class Type { Numeric = 0, String = 1, Boolean = 2, Double = 3, Value = 4 };

class Expression {
public:
    virtual ~Expression() = default;
    virtual Type type() const = 0;
    // make the generator produce this expression as an integer, a double, a
    // boolean, a string or a pointer to a run-time value; a conversion that a
    // node does not offer throws CompileError
    virtual void toInteger(Generator* generator) const;
    virtual void toDouble(Generator* generator) const;
    virtual void toBoolean(Generator* generator) const;
    virtual void toString(Generator* generator) const;
    virtual void toPointer(Generator* generator) const;
    // make the generator write this expression to the output
    virtual void output(Generator* generator) const;

    // height of the subtree below and including this node; walks recurse this deep
    unsigned depth() const { return _depth; }

protected:
    explicit Expression(unsigned depth = 1) : _depth(depth) {}

private:
    unsigned _depth;
};

// an expression that stands for a run-time value
class Variable : public Expression {
public:
    Type type() const override { return Type::Value; }
    void toInteger(Generator* generator) const override;
    void toDouble(Generator* generator) const override;
    void toBoolean(Generator* generator) const override;
    void toString(Generator* generator) const override;
    void toPointer(Generator* generator) const override;
    void output(Generator* generator) const override;
    // produce a pointer to the run-time value that the variable names
    virtual void pointer(Generator* generator) const = 0;

protected:
    using Expression::Expression;
};

// $name
class LiteralVariable : public Variable {
public:
    explicit LiteralVariable(Token* name) : _name(name) {}
    const std::string& name() const { return *_name; }
    void pointer(Generator* generator) const override;

private:
    std::unique_ptr<Token> _name;
};

// a member of another variable
class ArrayAccess : public Variable {
public:
    const Variable* parent() const { return _parent.get(); }

protected:
    ArrayAccess(Variable* parent, unsigned depth) : Variable(depth), _parent(parent) {}

private:
    std::unique_ptr<Variable> _parent;
};

// parent.member
class LiteralArrayAccess : public ArrayAccess {
public:
    LiteralArrayAccess(Variable* parent, Token* member);
    const std::string& member() const { return *_member; }
    void pointer(Generator* generator) const override;

private:
    std::unique_ptr<Token> _member;
};

// parent[key]
class VariableArrayAccess : public ArrayAccess {
public:
    VariableArrayAccess(Variable* parent, Expression* key);
    const Expression* key() const { return _key.get(); }
    void pointer(Generator* generator) const override;

private:
    std::unique_ptr<Expression> _key;
};

class Literal;

// a literal used where a variable is needed (the subject of a filter)
class AnonymousVariable : public Variable {
public:
    explicit AnonymousVariable(Literal* literal);
    ~AnonymousVariable() override;
    const Literal* literal() const { return _literal.get(); }
    Type type() const override { return Type::String; }
    void pointer(Generator* generator) const override;

private:
    std::unique_ptr<Literal> _literal;
};

class Modifiers;

// variable|modifier
class Filter : public Variable {
public:
    Filter(Variable* variable, Modifiers* modifiers);
    ~Filter() override;
    const Variable* variable() const { return _variable.get(); }
    const Modifiers* modifiers() const { return _modifiers.get(); }
    void toInteger(Generator* generator) const override;
    void toDouble(Generator* generator) const override;
    void toBoolean(Generator* generator) const override;
    void toString(Generator* generator) const override;
    void output(Generator* generator) const override;
    void pointer(Generator* generator) const override;

private:
    std::unique_ptr<Variable> _variable;
    std::unique_ptr<Modifiers> _modifiers;
};

class Literal : public Expression {};

class LiteralBoolean : public Literal {
public:
    explicit LiteralBoolean(bool value) : _value(value) {}
    bool value() const { return _value; }
    Type type() const override { return Type::Boolean; }
    void toInteger(Generator* generator) const override;
    void toDouble(Generator* generator) const override;
    void toBoolean(Generator* generator) const override;
    void toString(Generator* generator) const override;
    void toPointer(Generator* generator) const override;

private:
    bool _value;
};

class LiteralInteger : public Literal {
public:
    // the text is read as a base-10 integer (saturating at the 64-bit limits)
    explicit LiteralInteger(Token* text);
    int64_t value() const { return _value; }
    const std::string& text() const { return *_text; }
    Type type() const override { return Type::Numeric; }
    void toInteger(Generator* generator) const override;
    void toDouble(Generator* generator) const override;
    void toBoolean(Generator* generator) const override;
    void toString(Generator* generator) const override;
    void toPointer(Generator* generator) const override;

private:
    int64_t _value;
    std::unique_ptr<Token> _text;
};

class LiteralDouble : public Literal {
public:
    explicit LiteralDouble(Token* text);
    double value() const { return _value; }
    const std::string& text() const { return *_text; }
    Type type() const override { return Type::Double; }
    void toInteger(Generator* generator) const override;
    void toDouble(Generator* generator) const override;
    void toBoolean(Generator* generator) const override;
    void toString(Generator* generator) const override;
    void toPointer(Generator* generator) const override;

private:
    double _value;
    std::unique_ptr<Token> _text;
};

class LiteralString : public Literal {
public:
    explicit LiteralString(Token* text) : _text(text) {}
    const std::string& value() const { return *_text; }
    Type type() const override { return Type::String; }
    void toInteger(Generator* generator) const override;
    void toDouble(Generator* generator) const override;
    void toBoolean(Generator* generator) const override;
    void toString(Generator* generator) const override;
    void toPointer(Generator* generator) const override;

private:
    std::unique_ptr<Token> _text;
};

// not expr
class BooleanInverter : public Expression {
public:
    explicit BooleanInverter(Expression* operand);
    const Expression* operand() const { return _operand.get(); }
    Type type() const override { return Type::Boolean; }
    void toBoolean(Generator* generator) const override;

private:
    std::unique_ptr<Expression> _operand;
};

class Operator : public Expression {
protected:
    using Expression::Expression;
};

class BinaryOperator : public Operator {
public:
    BinaryOperator(Expression* left, Expression* right);
    const Expression* left() const { return _left.get(); }
    const Expression* right() const { return _right.get(); }
    Type type() const override { return Type::Boolean; }

private:
    std::unique_ptr<Expression> _left;
    std::unique_ptr<Expression> _right;
};

class BinaryArithmetricOperator : public BinaryOperator {
public:
    using BinaryOperator::BinaryOperator;
    // Numeric when both operands are; else Double when either is; else Value
    Type type() const override;
};

// a two-operand generator operation
using BinaryOperation = void (Generator::*)(const Expression*, const Expression*);

// arithmetic as an integer, a double or a value pointer
template <BinaryOperation asInteger, BinaryOperation asDouble, BinaryOperation asPointer>
class Arithmetic : public BinaryArithmetricOperator {
public:
    using BinaryArithmetricOperator::BinaryArithmetricOperator;
    void toInteger(Generator* generator) const override { (generator->*asInteger)(left(), right()); }
    void toDouble(Generator* generator) const override { (generator->*asDouble)(left(), right()); }
    void toPointer(Generator* generator) const override { (generator->*asPointer)(left(), right()); }
};

class BinaryPlusOperator
    : public Arithmetic<&Generator::integerPlus, &Generator::doublePlus, &Generator::pointerPlus> {
public:
    using Arithmetic::Arithmetic;
};

class BinaryMinusOperator
    : public Arithmetic<&Generator::integerMinus, &Generator::doubleMinus, &Generator::pointerMinus> {
public:
    using Arithmetic::Arithmetic;
};

class BinaryMultiplyOperator
    : public Arithmetic<&Generator::integerMultiply, &Generator::doubleMultiply, &Generator::pointerMultiply> {
public:
    using Arithmetic::Arithmetic;
};

class BinaryDivideOperator
    : public Arithmetic<&Generator::integerDivide, &Generator::doubleDivide, &Generator::pointerDivide> {
public:
    using Arithmetic::Arithmetic;
};

// the remainder stays an integer, also when a double is asked
class BinaryModuloOperator
    : public Arithmetic<&Generator::integerModulo, &Generator::integerModulo, &Generator::pointerModulo> {
public:
    using Arithmetic::Arithmetic;
    Type type() const override { return Type::Numeric; }
};

class BinaryCompareOperator : public BinaryOperator {
public:
    using BinaryOperator::BinaryOperator;
};

// a comparison, asked as an integer or a boolean
template <BinaryOperation operation>
class Comparison : public BinaryCompareOperator {
public:
    using BinaryCompareOperator::BinaryCompareOperator;
    void toInteger(Generator* generator) const override { (generator->*operation)(left(), right()); }
    void toBoolean(Generator* generator) const override { (generator->*operation)(left(), right()); }
};

class BinaryEqualsOperator : public Comparison<&Generator::equals> {
public:
    using Comparison::Comparison;
};

class BinaryNotEqualsOperator : public Comparison<&Generator::notEquals> {
public:
    using Comparison::Comparison;
};

class BinaryLesserOperator : public Comparison<&Generator::lesser> {
public:
    using Comparison::Comparison;
};

class BinaryLesserEqualsOperator : public Comparison<&Generator::lesserEquals> {
public:
    using Comparison::Comparison;
};

class BinaryGreaterOperator : public Comparison<&Generator::greater> {
public:
    using Comparison::Comparison;
};

class BinaryGreaterEqualsOperator : public Comparison<&Generator::greaterEquals> {
public:
    using Comparison::Comparison;
};

class BinaryRegexOperator : public Comparison<&Generator::regex> {
public:
    using Comparison::Comparison;
};

class BinaryBooleanOperator : public BinaryOperator {
public:
    using BinaryOperator::BinaryOperator;
    // a logical result used as a string is the empty string
    void toString(Generator* generator) const override;
};

// a conjunction or disjunction, asked as an integer or a boolean
template <BinaryOperation operation>
class Logic : public BinaryBooleanOperator {
public:
    using BinaryBooleanOperator::BinaryBooleanOperator;
    void toInteger(Generator* generator) const override { (generator->*operation)(left(), right()); }
    void toBoolean(Generator* generator) const override { (generator->*operation)(left(), right()); }
};

class BinaryAndOperator : public Logic<&Generator::booleanAnd> {
public:
    using Logic::Logic;
};

class BinaryOrOperator : public Logic<&Generator::booleanOr> {
public:
    using Logic::Logic;
};

// literal parameters of a modifier, in order
class Parameters {
public:
    explicit Parameters(Literal* first) { add(first); }
    virtual ~Parameters() = default;
    void add(Literal* literal) { _literals.emplace_back(literal); }
    const std::vector<std::unique_ptr<Literal>>& literals() const { return _literals; }

private:
    std::vector<std::unique_ptr<Literal>> _literals;
};

// one modifier with its name and optional parameters
class ModifierExpression {
public:
    ModifierExpression(Token* name, Parameters* parameters) : _name(name), _parameters(parameters) {}
    virtual ~ModifierExpression() = default;
    const std::string& name() const { return *_name; }
    // null when the modifier has no parameters
    const Parameters* parameters() const { return _parameters.get(); }

private:
    std::unique_ptr<Token> _name;
    std::unique_ptr<Parameters> _parameters;
};

// modifiers applied in order
class Modifiers {
public:
    explicit Modifiers(ModifierExpression* first) { add(first); }
    virtual ~Modifiers() = default;
    void add(ModifierExpression* modifier) { _modifiers.emplace_back(modifier); }
    const std::vector<std::unique_ptr<ModifierExpression>>& modifiers() const { return _modifiers; }

private:
    std::vector<std::unique_ptr<ModifierExpression>> _modifiers;
};

}  // namespace Quillet::Internal
