/*
 * Turns a walk over a syntax tree into flat text that a test can compare with an expected string.
 * A method that handles a node asks its operands to convert themselves, and those conversions call
 * back into this object and leave their text on the stack. Expression methods pop the operand
 * texts and push one combined text, so nested expressions are built from the inside out. Statement
 * methods pop the finished text and append it to the log, which is never cleared, so several walks
 * with one object add up in a single trace.
 */
#pragma once
// A code generator that builds nothing: it records the operations that a syntax
// tree asks for, and asks the nodes for their conversions the way a back end
// does, so that a tree can be checked without one.
//
// Values are kept as text on a stack; statements go to the trace, separated by
// "; ". Notation: var(a) is the variable a, member(p,x) a member by name,
// memberAt(p,i) by position, memberByValue(p,k) by a key value, memberByString
// (p,'k') by a computed name; 'text' a string constant, 1.5d a double constant.
#include <sstream>
#include <string>
#include <vector>

#include "template/internal/expressions.h"
#include "template/internal/generator.h"
#include "template/internal/statements.h"

namespace QuilletTest {

using namespace Quillet::Internal;

class RecordingGenerator : public Generator {
public:
    // The separator depends on the result so far being empty, which works because no logged entry
    // is an empty string. Reading the trace changes nothing, so it can be called in mid-walk and
    // again later.
    std::string trace() const {
        std::string result;
        for (const auto& entry : _log) result += (result.empty() ? "" : "; ") + entry;
        return result;
    }
    // values left behind: a correct walk leaves none
    std::size_t pending() const { return _values.size(); }

    // The text goes in unescaped, so raw text that itself contains "; " looks like two entries in
    // the trace.
    void raw(const std::string& text) override { log("raw(" + text + ")"); }
    void output(const Variable* variable) override {
        variable->pointer(this);
        log("output(" + pop() + ")");
    }
    void output(const Filter* filter) override {
        filter->pointer(this);
        log("outputFilter(" + pop() + ")");
    }
    void write(const Expression* expression) override {
        // Indexed by the numeric value of Type, so the order here must follow the order of the
        // enumerators, and a new enumerator needs a name here as well as a case in byType().
        static const char* const names[] = {"Numeric", "String", "Boolean", "Double", "Value"};
        log(std::string("write") + names[static_cast<int>(expression->type())] + "(" + byType(expression) + ")");
    }
    // The test is logged before either branch is walked, so the entries follow the order of the
    // source. thenBranch must not be null; a null elseBranch just leaves out the "else" entry.
    void condition(const Expression* expression, const Statements* thenBranch, const Statements* elseBranch) override {
        expression->toBoolean(this);
        log("if(" + pop() + ")");
        thenBranch->generate(this);
        if (elseBranch) {
            log("else");
            elseBranch->generate(this);
        }
        // Logged with or without an else branch, because the trace is flat and a nested if can
        // only be told from its surroundings by its end marker.
        log("endif");
    }
    // The parent's text is replaced by the longer one, so chains nest to the left: a.b.c becomes
    // member(member(var(a),b),c).
    void varPointer(const Variable* parent, const std::string& name) override {
        parent->pointer(this);
        push("member(" + pop() + "," + name + ")");
    }
    void varPointer(const Variable* parent, const Expression* key) override {
        parent->pointer(this);
        // Taken off before the key is converted, so a key that pushes nothing shows up as
        // <nothing> and does not pick up the parent's text.
        std::string base = pop();
        // The static type of the key decides the form: a Numeric key 1 on list gives
        // memberAt(var(list),1), while String, Boolean and Double keys all go through their text.
        switch (key->type()) {
        case Type::Numeric: key->toInteger(this); push("memberAt(" + base + "," + pop() + ")"); break;
        case Type::Value: key->toPointer(this); push("memberByValue(" + base + "," + pop() + ")"); break;
        default: key->toString(this); push("memberByString(" + base + "," + pop() + ")"); break;
        }
    }
    void varPointer(const std::string& name) override { push("var(" + name + ")"); }
    // Adds exactly one quote at each end and escapes nothing inside; modifiers() relies on this
    // when it strips the quotes again.
    void stringValue(const std::string& value) override { push("'" + value + "'"); }
    void integerValue(int64_t value) override { push(std::to_string(value)); }
    // Default stream formatting keeps six significant digits and drops a trailing .0, so 2.0 is
    // recorded as 2d. The suffix is what tells it from the integer 2, and doubles that differ only
    // after the sixth digit look the same.
    void doubleValue(double value) override {
        std::ostringstream out;
        out << value << 'd';
        push(out.str());
    }
    void stringVariable(const Variable* variable) override { wrap("string", variable); }
    void integerVariable(const Variable* variable) override { wrap("int", variable); }
    void booleanVariable(const Variable* variable) override { wrap("bool", variable); }
    void doubleVariable(const Variable* variable) override { wrap("double", variable); }
    void variable(const Variable* variable) override { wrap("variable", variable); }
    // In this group the operand is converted to the type that the method name ends with, and the
    // wrapper text records that the node asked for this step.
    void pointerString(const Expression* e) override { unary("pointerString", e, &Expression::toString); }
    void pointerInteger(const Expression* e) override { unary("pointerInteger", e, &Expression::toInteger); }
    void pointerDouble(const Expression* e) override { unary("pointerDouble", e, &Expression::toDouble); }
    void pointerBoolean(const Expression* e) override { unary("pointerBoolean", e, &Expression::toBoolean); }
    void negateBoolean(const Expression* e) override { unary("negateBoolean", e, &Expression::toBoolean); }

    void integerPlus(const Expression* l, const Expression* r) override { binary("integerPlus", l, r, &Expression::toInteger); }
    void doublePlus(const Expression* l, const Expression* r) override { binary("doublePlus", l, r, &Expression::toDouble); }
    void pointerPlus(const Expression* l, const Expression* r) override { binary("pointerPlus", l, r, &Expression::toPointer); }
    void integerMinus(const Expression* l, const Expression* r) override { binary("integerMinus", l, r, &Expression::toInteger); }
    void doubleMinus(const Expression* l, const Expression* r) override { binary("doubleMinus", l, r, &Expression::toDouble); }
    void pointerMinus(const Expression* l, const Expression* r) override { binary("pointerMinus", l, r, &Expression::toPointer); }
    void integerMultiply(const Expression* l, const Expression* r) override { binary("integerMultiply", l, r, &Expression::toInteger); }
    void doubleMultiply(const Expression* l, const Expression* r) override { binary("doubleMultiply", l, r, &Expression::toDouble); }
    void pointerMultiply(const Expression* l, const Expression* r) override { binary("pointerMultiply", l, r, &Expression::toPointer); }
    void integerDivide(const Expression* l, const Expression* r) override { binary("integerDivide", l, r, &Expression::toInteger); }
    void doubleDivide(const Expression* l, const Expression* r) override { binary("doubleDivide", l, r, &Expression::toDouble); }
    void pointerDivide(const Expression* l, const Expression* r) override { binary("pointerDivide", l, r, &Expression::toPointer); }
    void integerModulo(const Expression* l, const Expression* r) override { binary("integerModulo", l, r, &Expression::toInteger); }
    void pointerModulo(const Expression* l, const Expression* r) override { binary("pointerModulo", l, r, &Expression::toPointer); }

    void equals(const Expression* l, const Expression* r) override { binary("equals", l, r, equality(l, r)); }
    void notEquals(const Expression* l, const Expression* r) override { binary("notEquals", l, r, equality(l, r)); }
    void greater(const Expression* l, const Expression* r) override { ordered("greater", l, r); }
    void greaterEquals(const Expression* l, const Expression* r) override { ordered("greaterEquals", l, r); }
    void lesser(const Expression* l, const Expression* r) override { ordered("lesser", l, r); }
    void lesserEquals(const Expression* l, const Expression* r) override { ordered("lesserEquals", l, r); }
    void regex(const Expression* l, const Expression* r) override { binary("regex", l, r, &Expression::toString); }
    // Both sides are converted and recorded whatever the left one is; the trace does not show any
    // short circuit.
    void booleanAnd(const Expression* l, const Expression* r) override { binary("booleanAnd", l, r, &Expression::toBoolean); }
    void booleanOr(const Expression* l, const Expression* r) override { binary("booleanOr", l, r, &Expression::toBoolean); }

    // Builds one text with the variable first and the modifiers in the order they apply:
    // name|replace:'o':'0'|upper gives modifiers(var(name),replace['o','0'],upper).
    void modifiers(const Modifiers* modifiers, const Variable* variable) override {
        variable->pointer(this);
        std::string result = pop();
        for (const auto& modifier : modifiers->modifiers()) {
            // The name makes a round trip through stringValue() and the stack, then loses the
            // quote at each end, so it appears bare while string parameters keep their quotes.
            stringValue(modifier->name());
            std::string name = pop().substr(1);
            name.pop_back();
            result += "," + name;
            // Null parameters give no brackets at all, whereas an existing but empty list gives
            // [].
            if (modifier->parameters()) {
                parameters(modifier->parameters());
                result += "[" + pop() + "]";
            }
        }
        push("modifiers(" + result + ")");
    }
    void modifiersString(const Modifiers* m, const Variable* v) override { wrapModifiers("modifiersString", m, v); }
    void modifiersBoolean(const Modifiers* m, const Variable* v) override { wrapModifiers("modifiersBoolean", m, v); }
    void modifiersDouble(const Modifiers* m, const Variable* v) override { wrapModifiers("modifiersDouble", m, v); }
    void parameters(const Parameters* parameters) override {
        std::string list;
        for (const auto& literal : parameters->literals()) {
            switch (literal->type()) {
            case Type::Numeric: literal->toInteger(this); break;
            case Type::String: literal->toString(this); break;
            case Type::Boolean: literal->toBoolean(this); break;
            default: literal->toDouble(this); break;
            }
            // An empty string literal still arrives as two quotes, so the list is no longer empty
            // after it and the next comma is not lost.
            list += (list.empty() ? "" : ",") + pop();
        }
        // One text is pushed for the whole list, even an empty one, because modifiers() pops
        // exactly once.
        push(list);
    }
    // Key and value are plain names, not expressions, so they go straight into the entry. An empty
    // key leaves its place blank, as in foreach(var(list),,v).
    void foreach(const Variable* source, const std::string& key, const std::string& value, const Statements* body,
                 const Statements* elseBranch) override {
        source->pointer(this);
        log("foreach(" + pop() + "," + key + "," + value + ")");
        body->generate(this);
        if (elseBranch) {
            log("foreachelse");
            elseBranch->generate(this);
        }
        log("endforeach");
    }
    void assign(const std::string& name, const Expression* expression) override {
        log("assign(" + name + "," + byType(expression) + ")");
    }

private:
    using Conversion = void (Expression::*)(Generator*) const;

    void log(const std::string& entry) { _log.push_back(entry); }
    void push(const std::string& value) { _values.push_back(value); }
    std::string pop() {
        // Calling back() on an empty vector is undefined, so a conversion that pushed nothing
        // becomes a visible marker in the trace.
        if (_values.empty()) return "<nothing>";
        std::string value = _values.back();
        _values.pop_back();
        return value;
    }
    // one conversion chosen by the static type
    std::string byType(const Expression* expression) {
        // There is no default branch: a type without a case here would push nothing, and the pop()
        // below would then take an older text or the marker.
        switch (expression->type()) {
        case Type::Numeric: expression->toInteger(this); break;
        case Type::Boolean: expression->toBoolean(this); break;
        case Type::Double: expression->toDouble(this); break;
        case Type::Value: expression->toPointer(this); break;
        case Type::String: expression->toString(this); break;
        }
        return pop();
    }
    void wrap(const std::string& name, const Variable* variable) {
        variable->pointer(this);
        push(name + "(" + pop() + ")");
    }
    void wrapModifiers(const std::string& name, const Modifiers* m, const Variable* v) {
        modifiers(m, v);
        push(name + "(" + pop() + ")");
    }
    void unary(const std::string& name, const Expression* e, Conversion conversion) {
        (e->*conversion)(this);
        push(name + "(" + pop() + ")");
    }
    void binary(const std::string& name, const Expression* l, const Expression* r, Conversion conversion) {
        (l->*conversion)(this);
        (r->*conversion)(this);
        // The right operand was pushed last and must be popped first. The two initialisers run
        // from left to right; with the names swapped, 10 - 4 would be recorded as (4,10).
        std::string right = pop(), left = pop();
        push(name + "(" + left + "," + right + ")");
    }
    // equality: double, then integer, then boolean, then string
    static Conversion equality(const Expression* l, const Expression* r) {
        // True when at least one side has the type, so the tests below form a ranking: 1 == 1.0
        // compares as doubles, a number with a boolean as integers, and two Value operands as
        // strings.
        auto either = [&](Type type) { return l->type() == type || r->type() == type; };
        if (either(Type::Double)) return &Expression::toDouble;
        if (either(Type::Numeric)) return &Expression::toInteger;
        if (either(Type::Boolean)) return &Expression::toBoolean;
        return &Expression::toString;
    }
    // ordering: Double and Value operands as doubles, others as integers
    void ordered(const std::string& name, const Expression* l, const Expression* r) {
        // Unlike equality(), each operand is converted on its own: 2 < 2.5 asks the left side for
        // an integer and the right side for a double, and two strings are both asked for integers.
        auto number = [this](const Expression* e) {
            if (e->type() == Type::Double || e->type() == Type::Value) e->toDouble(this);
            else e->toInteger(this);
        };
        number(l);
        number(r);
        std::string right = pop(), left = pop();
        push(name + "(" + left + "," + right + ")");
    }

    // The back of the vector is the top of the stack.
    std::vector<std::string> _values;
    std::vector<std::string> _log;
};

}  // namespace QuilletTest
