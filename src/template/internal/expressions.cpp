#include "template/internal/expressions.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "template/errors.h"
#include "template/internal/generator.h"

namespace Quillet::Internal {

namespace {

unsigned above(const Expression* first, const Expression* second = nullptr) {
    return 1 + std::max(first->depth(), second ? second->depth() : 0u);
}

// the text read as a base-10 integer, 0 when it holds none (saturating)
int64_t readInteger(const std::string& text) {
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// the text read as a double, 0.0 when it holds none
double readDouble(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

}  // namespace

// conversions that a node does not offer
void Expression::toInteger(Generator*) const { throw CompileError("Default internal toInteger implementation called"); }
void Expression::toDouble(Generator*) const { throw CompileError("Default internal toDouble implementation called"); }
void Expression::toBoolean(Generator*) const { throw CompileError("Default internal toBoolean implementation called"); }
void Expression::toString(Generator*) const { throw CompileError("Default internal toString implementation called"); }
void Expression::toPointer(Generator*) const { throw CompileError("Default internal toPointer implementation called"); }
void Expression::output(Generator* generator) const { generator->write(this); }

void Variable::toInteger(Generator* generator) const { generator->integerVariable(this); }
void Variable::toDouble(Generator* generator) const { generator->doubleVariable(this); }
void Variable::toBoolean(Generator* generator) const { generator->booleanVariable(this); }
void Variable::toString(Generator* generator) const { generator->stringVariable(this); }
void Variable::toPointer(Generator* generator) const { pointer(generator); }
void Variable::output(Generator* generator) const { generator->output(this); }

void LiteralVariable::pointer(Generator* generator) const { generator->varPointer(*_name); }

LiteralArrayAccess::LiteralArrayAccess(Variable* parent, Token* member)
    : ArrayAccess(parent, above(parent)), _member(member) {}

void LiteralArrayAccess::pointer(Generator* generator) const { generator->varPointer(parent(), *_member); }

VariableArrayAccess::VariableArrayAccess(Variable* parent, Expression* key)
    : ArrayAccess(parent, above(parent, key)), _key(key) {}

void VariableArrayAccess::pointer(Generator* generator) const { generator->varPointer(parent(), _key.get()); }

AnonymousVariable::AnonymousVariable(Literal* literal) : Variable(above(literal)), _literal(literal) {}
AnonymousVariable::~AnonymousVariable() = default;

void AnonymousVariable::pointer(Generator* generator) const { generator->pointerString(_literal.get()); }

Filter::Filter(Variable* variable, Modifiers* modifiers)
    : Variable(above(variable)), _variable(variable), _modifiers(modifiers) {}
Filter::~Filter() = default;

// a modifier result used as a number reads the result value as an integer
void Filter::toInteger(Generator* generator) const { generator->integerVariable(this); }
void Filter::toDouble(Generator* generator) const { generator->modifiersDouble(_modifiers.get(), _variable.get()); }
void Filter::toBoolean(Generator* generator) const { generator->modifiersBoolean(_modifiers.get(), _variable.get()); }
void Filter::toString(Generator* generator) const { generator->modifiersString(_modifiers.get(), _variable.get()); }
void Filter::output(Generator* generator) const { generator->output(this); }
void Filter::pointer(Generator* generator) const { generator->modifiers(_modifiers.get(), _variable.get()); }

void LiteralBoolean::toInteger(Generator* generator) const { generator->integerValue(_value ? 1 : 0); }
void LiteralBoolean::toDouble(Generator* generator) const { generator->doubleValue(_value ? 1.0 : 0.0); }
void LiteralBoolean::toBoolean(Generator* generator) const { generator->integerValue(_value ? 1 : 0); }
void LiteralBoolean::toString(Generator* generator) const { generator->stringValue(std::string()); }
void LiteralBoolean::toPointer(Generator* generator) const { generator->pointerBoolean(this); }

LiteralInteger::LiteralInteger(Token* text) : _value(readInteger(*text)), _text(text) {}

void LiteralInteger::toInteger(Generator* generator) const { generator->integerValue(_value); }
void LiteralInteger::toDouble(Generator* generator) const { generator->doubleValue(static_cast<double>(_value)); }
void LiteralInteger::toBoolean(Generator* generator) const { generator->integerValue(_value != 0 ? 1 : 0); }
void LiteralInteger::toString(Generator* generator) const { generator->stringValue(*_text); }
void LiteralInteger::toPointer(Generator* generator) const { generator->pointerInteger(this); }

LiteralDouble::LiteralDouble(Token* text) : _value(readDouble(*text)), _text(text) {}

void LiteralDouble::toInteger(Generator* generator) const {
    // truncated toward zero; out-of-range values saturate instead of overflowing
    int64_t value = 0;
    if (_value >= 9223372036854775807.0) value = INT64_MAX;
    else if (_value <= -9223372036854775808.0) value = INT64_MIN;
    else if (_value == _value) value = static_cast<int64_t>(_value);
    generator->integerValue(value);
}
void LiteralDouble::toDouble(Generator* generator) const { generator->doubleValue(_value); }
void LiteralDouble::toBoolean(Generator* generator) const { generator->integerValue(_value != 0.0 ? 1 : 0); }
void LiteralDouble::toString(Generator* generator) const { generator->stringValue(*_text); }
void LiteralDouble::toPointer(Generator* generator) const { generator->pointerDouble(this); }

void LiteralString::toInteger(Generator* generator) const { generator->integerValue(readInteger(*_text)); }
void LiteralString::toDouble(Generator* generator) const { generator->doubleValue(readDouble(*_text)); }
void LiteralString::toBoolean(Generator* generator) const { generator->integerValue(_text->empty() ? 0 : 1); }
void LiteralString::toString(Generator* generator) const { generator->stringValue(*_text); }
void LiteralString::toPointer(Generator* generator) const { generator->pointerString(this); }

BooleanInverter::BooleanInverter(Expression* operand) : Expression(above(operand)), _operand(operand) {}

void BooleanInverter::toBoolean(Generator* generator) const { generator->negateBoolean(_operand.get()); }

BinaryOperator::BinaryOperator(Expression* left, Expression* right)
    : Operator(above(left, right)), _left(left), _right(right) {}

Type BinaryArithmetricOperator::type() const {
    Type l = left()->type(), r = right()->type();
    if (l == Type::Numeric && r == Type::Numeric) return Type::Numeric;
    if (l == Type::Double || r == Type::Double) return Type::Double;
    return Type::Value;
}

void BinaryBooleanOperator::toString(Generator* generator) const { generator->stringValue(std::string()); }

}  // namespace Quillet::Internal
