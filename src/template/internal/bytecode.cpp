#include "template/internal/bytecode.h"

#include <memory>
#include <new>

#include "quillet/callbacks.h"
#include "template/errors.h"
#include "template/internal/callbacks.h"
#include "template/internal/ccode.h"
#include "template/internal/handler.h"
#include "template/source.h"

namespace Quillet::Internal {

namespace {

// The operations. Stack effects are noted as (popped -> pushed); "peek" reads the
// top without popping it.
enum Op : uint8_t {
    Return,           // ends the run
    Fail,             // text: mark_failed(text), then ends the run
    Write,            // text: write(text, size)
    WriteString,      // (text size ->) write
    Output,           // flag: (value ->) output(value, flag)
    OutputInteger,    // (integer ->)
    OutputBoolean,    // (integer ->)
    OutputDouble,     // (double ->)
    PushInteger,      // (-> integer)
    PushDouble,       // (-> double)
    PushString,       // (-> text size); an empty text is a null pointer, as in the C source
    PushNull,         // (-> pointer)
    PushVariable,       // text: (-> value)
    Member,           // text: (value -> value)
    MemberAt,         // (index value -> value)
    MemberAtValue,    // (key value -> value)
    MemberString,     // (text size value -> value)
    ToString,         // (value -> text size)
    ToInteger,        // (value -> integer)
    ToDouble,         // (value -> double)
    ToBoolean,        // (value -> integer)
    TransferInteger,  // (integer -> value)
    TransferDouble,   // (double -> value)
    TransferBoolean,  // (integer -> value)
    TransferString,   // (text size -> value)
    Not,              // (integer -> integer)
    IntegerAdd,       // (left right -> result), wrapping
    IntegerSubtract,
    IntegerMultiply,
    IntegerDivide,    // (right left -> quotient): the divisor was pushed and checked first
    IntegerModulo,    // (left right -> remainder)
    DoubleAdd,
    DoubleSubtract,
    DoubleMultiply,
    DoubleDivide,     // (right left -> quotient)
    ZeroInteger,      // target: peek integer; zero jumps
    ZeroDouble,       // target: peek double; zero jumps
    NullPointer,      // target: peek pointer; null jumps
    ValuePlus,        // (left right -> value)
    ValueMinus,
    ValueMultiply,
    ValueDivide,      // (left right -> value or null)
    ValueModulo,      // (left right -> value or null)
    IntegerEqual,     // (left right -> integer)
    IntegerNotEqual,
    DoubleEqual,
    DoubleNotEqual,
    StringEqual,      // (text size text size -> integer)
    StringNotEqual,
    IntegerGreater,
    IntegerGreaterEqual,
    IntegerLess,
    IntegerLessEqual,
    DoubleGreater,
    DoubleGreaterEqual,
    DoubleLess,
    DoubleLessEqual,
    ToDoubleTop,      // (integer -> double)
    ToDoubleBelow,    // (integer x -> double x)
    RegexCompile,     // (text size -> regex or null)
    RegexMatch,       // (regex text size -> integer), releases the regex
    And,              // (left right -> integer): both were evaluated
    Or,
    PushModifier,       // text: (-> modifier)
    Modify,           // (value modifier list -> value)
    CreateParams,     // integer: (-> list)
    AppendInteger,    // (list integer -> list)
    AppendDouble,
    AppendBoolean,
    AppendString,     // (list text size -> list)
    AssignInteger,    // text: (integer ->)
    AssignDouble,
    AssignBoolean,
    AssignString,     // text: (text size ->)
    AssignValue,      // text: (value ->)
    Jump,             // target
    JumpIfFalse,      // target: (integer ->)
    CreateIterator,   // (value -> iterator)
    JumpIfValid,      // target: peek iterator
    JumpIfInvalid,    // target: peek iterator
    IteratorKey,      // text: peek iterator; assign the key to the name
    IteratorValue,    // text: peek iterator; assign the value to the name
    IteratorNext,     // peek iterator
    Pop,              // (x ->)
};

union Slot {
    int64_t integer;
    double real;
    const void* pointer;
    void* object;
    const char* text;
    std::size_t size;
};

}  // namespace

// ---- failures while building

namespace {
const char* jitMessage(int code) {
    switch (code) {
    case 1: return "Uhm, success?";
    case 0: return "Overflow during checked arithmetic operation";
    case -1: return "Arithmetic exception (dividing the minimum integer by -1)";
    case -2: return "Division by zero";
    case -3: return "Error during function compilation";
    case -4: return "Out of memory";
    case -5: return "Null pointer dereferenced";
    case -6: return "Null function pointer called";
    case -7: return "Nested function called from non-nested context";
    case -8: return "Array index out of bounds";
    case -9: return "Undefined label";
    default: return nullptr;
    }
}

std::string jitText(int code) {
    const char* message = jitMessage(code);
    return message ? message : "Unknown exception " + std::to_string(code);
}
}  // namespace

JitException::JitException(int code) : std::runtime_error(jitText(code)), _code(code) {}

void JitException::handler(int code) { throw JitException(code); }

// ---- construction

Bytecode::Bytecode(const Source& source)
    : _division("Division by zero", 0), _regex("Invalid regular expression", 1) {
    parse(_tree, source);
    try {
        _labels.assign(2, 0);
        _tree.generate(this);
        if (!_stack.empty()) throw CompileError("template code leaves values on the stack");
        emit(Return);
        add(_division);
        add(_regex);
        for (Instruction& instruction : _code) {
            switch (instruction.op) {
            case ZeroInteger:
            case ZeroDouble:
            case NullPointer:
            case Jump:
            case JumpIfFalse:
            case JumpIfValid:
            case JumpIfInvalid: instruction.target = _labels[instruction.target]; break;
            default: break;
            }
        }
        _code.shrink_to_fit();
    } catch (const CompileError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw CompileError(JitException(-4).what());
    } catch (const std::exception& error) {
        // every failure while building is a compile error, whatever raised it
        throw CompileError(error.what());
    }
}

Bytecode::~Bytecode() = default;

std::string Bytecode::compile() { return CCode(_tree).text(); }
std::string Bytecode::encoding() { return _tree.mode(); }
bool Bytecode::personalized() const { return _tree.personalized(); }

// ---- the operand stack while lowering

void Bytecode::push(Kind kind) {
    _stack.push_back(kind);
    if (_stack.size() > _depth) _depth = _stack.size();
}

Bytecode::Kind Bytecode::pop() {
    if (_stack.empty()) throw RunTimeError("Internal stack is empty");
    Kind kind = _stack.back();
    _stack.pop_back();
    return kind;
}

void Bytecode::pop(Kind expected) {
    if (pop() != expected) throw CompileError("template code pops a value of another kind");
}

void Bytecode::popString() {
    pop(Kind::Size);
    pop(Kind::Text);
}

Instruction& Bytecode::emit(uint8_t op) {
    _code.emplace_back();
    _code.back().op = op;
    return _code.back();
}

void Bytecode::emit(uint8_t op, Kind pushes) {
    emit(op);
    push(pushes);
}

Instruction& Bytecode::emitText(uint8_t op, const std::string& text) {
    Instruction& instruction = emit(op);
    instruction.string.text = text.c_str();
    instruction.string.size = text.size();
    return instruction;
}

uint32_t Bytecode::label() {
    _labels.push_back(0);
    return static_cast<uint32_t>(_labels.size() - 1);
}

void Bytecode::place(uint32_t label) { _labels[label] = static_cast<uint32_t>(_code.size()); }

void Bytecode::jump(uint8_t op, uint32_t label) { emit(op).target = label; }

void Bytecode::add(const ErrorLabel& label) {
    place(label.label);
    Instruction& fail = emit(Fail);
    fail.string.text = label.message;
}

void Bytecode::pointer(const Variable* variable) {
    variable->pointer(this);
    if (_stack.empty()) throw RunTimeError("Internal stack is empty");
}
void Bytecode::integerExpression(const Expression* expression) { expression->toInteger(this); }
void Bytecode::booleanExpression(const Expression* expression) { expression->toBoolean(this); }
void Bytecode::doubleExpression(const Expression* expression) {
    expression->toDouble(this);
    // a remainder stays an integer also where a double is asked: convert it
    if (!_stack.empty() && _stack.back() == Kind::Integer) {
        emit(ToDoubleTop);
        _stack.back() = Kind::Double;
    }
}
void Bytecode::pointerExpression(const Expression* expression) { expression->toPointer(this); }
void Bytecode::stringExpression(const Expression* expression) { expression->toString(this); }

// ---- statements

void Bytecode::raw(const std::string& text) { emitText(Write, text); }

void Bytecode::output(const Variable* variable) {
    pointer(variable);
    pop(Kind::Pointer);
    emit(Output).flag = 1;
}

void Bytecode::output(const Filter* filter) {
    bool raw = false;
    for (const auto& modifier : filter->modifiers()->modifiers()) raw = raw || modifier->name() == "raw";
    pointer(filter);
    pop(Kind::Pointer);
    emit(Output).flag = raw ? 0 : 1;
}

void Bytecode::write(const Expression* expression) {
    switch (expression->type()) {
    case Type::Numeric:
        integerExpression(expression);
        pop(Kind::Integer);
        emit(OutputInteger);
        break;
    case Type::Boolean:
        booleanExpression(expression);
        pop(Kind::Integer);
        emit(OutputBoolean);
        break;
    case Type::Double:
        doubleExpression(expression);
        pop(Kind::Double);
        emit(OutputDouble);
        break;
    case Type::Value:
        pointerExpression(expression);
        pop(Kind::Pointer);
        emit(Output).flag = 1;
        break;
    case Type::String:
        stringExpression(expression);
        popString();
        emit(WriteString);
        break;
    }
}

void Bytecode::condition(const Expression* expression, const Statements* thenBranch, const Statements* elseBranch) {
    uint32_t otherwise = elseBranch ? label() : 0;
    uint32_t end = label();
    booleanExpression(expression);
    pop(Kind::Integer);
    jump(JumpIfFalse, elseBranch ? otherwise : end);
    if (thenBranch) thenBranch->generate(this);
    if (elseBranch) {
        jump(Jump, end);
        place(otherwise);
        elseBranch->generate(this);
    }
    place(end);
}

void Bytecode::foreach(const Variable* source, const std::string& key, const std::string& value,
                       const Statements* body, const Statements* elseBranch) {
    pointer(source);
    pop(Kind::Pointer);
    emit(CreateIterator, Kind::Iterator);
    uint32_t loop = label();
    uint32_t end = label();
    if (elseBranch) {
        jump(JumpIfValid, loop);
        elseBranch->generate(this);
        jump(Jump, end);
    }
    place(loop);
    jump(JumpIfInvalid, end);
    if (!key.empty()) emitText(IteratorKey, _names.emplace_back(key));
    if (!value.empty()) emitText(IteratorValue, _names.emplace_back(value));
    if (body) body->generate(this);
    emit(IteratorNext);
    jump(Jump, loop);
    place(end);
    pop(Kind::Iterator);
    emit(Pop);
}

void Bytecode::assign(const std::string& name, const Expression* expression) {
    switch (expression->type()) {
    case Type::Numeric:
        integerExpression(expression);
        pop(Kind::Integer);
        emitText(AssignInteger, name);
        break;
    case Type::String:
        stringExpression(expression);
        popString();
        emitText(AssignString, name);
        break;
    case Type::Boolean:
        booleanExpression(expression);
        pop(Kind::Integer);
        emitText(AssignBoolean, name);
        break;
    case Type::Double:
        doubleExpression(expression);
        pop(Kind::Double);
        emitText(AssignDouble, name);
        break;
    case Type::Value:
        pointerExpression(expression);
        pop(Kind::Pointer);
        emitText(AssignValue, name);
        break;
    }
}

// ---- literals and variables

void Bytecode::stringValue(const std::string& value) {
    Instruction& instruction = emit(PushString);
    instruction.string.text = value.empty() ? nullptr : value.c_str();
    instruction.string.size = value.size();
    push(Kind::Text);
    push(Kind::Size);
}

void Bytecode::integerValue(int64_t value) {
    emit(PushInteger).integer = value;
    push(Kind::Integer);
}

void Bytecode::doubleValue(double value) {
    emit(PushDouble).real = value;
    push(Kind::Double);
}

void Bytecode::varPointer(const std::string& name) {
    emitText(PushVariable, name);
    push(Kind::Pointer);
}

void Bytecode::varPointer(const Variable* parent, const std::string& name) {
    pointer(parent);
    pop(Kind::Pointer);
    emitText(Member, name);
    push(Kind::Pointer);
}

void Bytecode::varPointer(const Variable* parent, const Expression* key) {
    switch (key->type()) {
    case Type::Numeric:
        integerExpression(key);
        pointer(parent);
        pop(Kind::Pointer);
        pop(Kind::Integer);
        emit(MemberAt, Kind::Pointer);
        break;
    case Type::Value:
        pointerExpression(key);
        pointer(parent);
        pop(Kind::Pointer);
        pop(Kind::Pointer);
        emit(MemberAtValue, Kind::Pointer);
        break;
    default:
        stringExpression(key);
        pointer(parent);
        pop(Kind::Pointer);
        popString();
        emit(MemberString, Kind::Pointer);
        break;
    }
}

void Bytecode::stringVariable(const Variable* variable) {
    pointer(variable);
    pop(Kind::Pointer);
    emit(ToString);
    push(Kind::Text);
    push(Kind::Size);
}

void Bytecode::variable(const Variable* variable) { stringVariable(variable); }

void Bytecode::integerVariable(const Variable* variable) {
    pointer(variable);
    pop(Kind::Pointer);
    emit(ToInteger, Kind::Integer);
}

void Bytecode::booleanVariable(const Variable* variable) {
    pointer(variable);
    pop(Kind::Pointer);
    emit(ToBoolean, Kind::Integer);
}

void Bytecode::doubleVariable(const Variable* variable) {
    pointer(variable);
    pop(Kind::Pointer);
    emit(ToDouble, Kind::Double);
}

void Bytecode::pointerString(const Expression* expression) {
    stringExpression(expression);
    popString();
    emit(TransferString, Kind::Pointer);
}

void Bytecode::pointerInteger(const Expression* expression) {
    integerExpression(expression);
    pop(Kind::Integer);
    emit(TransferInteger, Kind::Pointer);
}

void Bytecode::pointerDouble(const Expression* expression) {
    doubleExpression(expression);
    pop(Kind::Double);
    emit(TransferDouble, Kind::Pointer);
}

void Bytecode::pointerBoolean(const Expression* expression) {
    booleanExpression(expression);
    pop(Kind::Integer);
    emit(TransferBoolean, Kind::Pointer);
}

void Bytecode::negateBoolean(const Expression* expression) {
    booleanExpression(expression);
    pop(Kind::Integer);
    emit(Not, Kind::Integer);
}

// ---- arithmetic

void Bytecode::binary(const Expression* left, const Expression* right, void (Bytecode::*form)(const Expression*),
                      uint8_t op, Kind result) {
    (this->*form)(left);
    (this->*form)(right);
    Kind r = pop();
    Kind l = pop();
    if (l != r) throw CompileError("template code mixes operand kinds");
    emit(op, result);
}

void Bytecode::integerPlus(const Expression* l, const Expression* r) {
    binary(l, r, &Bytecode::integerExpression, IntegerAdd, Kind::Integer);
}
void Bytecode::integerMinus(const Expression* l, const Expression* r) {
    binary(l, r, &Bytecode::integerExpression, IntegerSubtract, Kind::Integer);
}
void Bytecode::integerMultiply(const Expression* l, const Expression* r) {
    binary(l, r, &Bytecode::integerExpression, IntegerMultiply, Kind::Integer);
}
void Bytecode::doublePlus(const Expression* l, const Expression* r) {
    binary(l, r, &Bytecode::doubleExpression, DoubleAdd, Kind::Double);
}
void Bytecode::doubleMinus(const Expression* l, const Expression* r) {
    binary(l, r, &Bytecode::doubleExpression, DoubleSubtract, Kind::Double);
}
void Bytecode::doubleMultiply(const Expression* l, const Expression* r) {
    binary(l, r, &Bytecode::doubleExpression, DoubleMultiply, Kind::Double);
}
void Bytecode::pointerPlus(const Expression* l, const Expression* r) {
    binary(l, r, &Bytecode::pointerExpression, ValuePlus, Kind::Pointer);
}
void Bytecode::pointerMinus(const Expression* l, const Expression* r) {
    binary(l, r, &Bytecode::pointerExpression, ValueMinus, Kind::Pointer);
}
void Bytecode::pointerMultiply(const Expression* l, const Expression* r) {
    binary(l, r, &Bytecode::pointerExpression, ValueMultiply, Kind::Pointer);
}

void Bytecode::integerDivide(const Expression* left, const Expression* right) {
    // the divisor first; zero goes to the division failure before the dividend runs
    integerExpression(right);
    jump(ZeroInteger, _division.label);
    integerExpression(left);
    pop(Kind::Integer);
    pop(Kind::Integer);
    emit(IntegerDivide, Kind::Integer);
}

void Bytecode::doubleDivide(const Expression* left, const Expression* right) {
    doubleExpression(right);
    jump(ZeroDouble, _division.label);
    doubleExpression(left);
    pop(Kind::Double);
    pop(Kind::Double);
    emit(DoubleDivide, Kind::Double);
}

void Bytecode::integerModulo(const Expression* left, const Expression* right) {
    integerExpression(left);
    integerExpression(right);
    jump(ZeroInteger, _division.label);
    pop(Kind::Integer);
    pop(Kind::Integer);
    emit(IntegerModulo, Kind::Integer);
}

void Bytecode::pointerDivide(const Expression* left, const Expression* right) {
    binary(left, right, &Bytecode::pointerExpression, ValueDivide, Kind::Pointer);
    jump(NullPointer, _division.label);
}

void Bytecode::pointerModulo(const Expression* left, const Expression* right) {
    // the run time's remainder of two values (null for a zero divisor)
    binary(left, right, &Bytecode::pointerExpression, ValueModulo, Kind::Pointer);
    jump(NullPointer, _division.label);
}

// ---- comparisons and logic

void Bytecode::comparison(const Expression* left, const Expression* right, bool equal) {
    Type lt = left->type(), rt = right->type();
    if (lt == Type::Double || rt == Type::Double)
        return binary(left, right, &Bytecode::doubleExpression, equal ? DoubleEqual : DoubleNotEqual, Kind::Integer);
    if (lt == Type::Numeric || rt == Type::Numeric)
        return binary(left, right, &Bytecode::integerExpression, equal ? IntegerEqual : IntegerNotEqual,
                      Kind::Integer);
    if (lt == Type::Boolean || rt == Type::Boolean)
        return binary(left, right, &Bytecode::booleanExpression, equal ? IntegerEqual : IntegerNotEqual,
                      Kind::Integer);
    stringExpression(left);
    stringExpression(right);
    popString();
    popString();
    emit(equal ? StringEqual : StringNotEqual, Kind::Integer);
}

void Bytecode::equals(const Expression* l, const Expression* r) { comparison(l, r, true); }
void Bytecode::notEquals(const Expression* l, const Expression* r) { comparison(l, r, false); }

void Bytecode::ordering(const Expression* left, const Expression* right, uint8_t integerOp, uint8_t doubleOp) {
    auto numeric = [this](const Expression* e) {
        if (e->type() == Type::Double || e->type() == Type::Value) doubleExpression(e);
        else integerExpression(e);
    };
    numeric(left);
    numeric(right);
    Kind r = pop();
    Kind l = pop();
    if (l == Kind::Integer && r == Kind::Integer) return emit(integerOp, Kind::Integer);
    // a mixed pair compares as doubles, as C compares an integer with a double
    if (r == Kind::Integer) emit(ToDoubleTop);
    if (l == Kind::Integer) emit(ToDoubleBelow);
    emit(doubleOp, Kind::Integer);
}

void Bytecode::greater(const Expression* l, const Expression* r) { ordering(l, r, IntegerGreater, DoubleGreater); }
void Bytecode::greaterEquals(const Expression* l, const Expression* r) {
    ordering(l, r, IntegerGreaterEqual, DoubleGreaterEqual);
}
void Bytecode::lesser(const Expression* l, const Expression* r) { ordering(l, r, IntegerLess, DoubleLess); }
void Bytecode::lesserEquals(const Expression* l, const Expression* r) {
    ordering(l, r, IntegerLessEqual, DoubleLessEqual);
}

void Bytecode::regex(const Expression* subject, const Expression* pattern) {
    stringExpression(pattern);
    popString();
    emit(RegexCompile, Kind::Regex);
    jump(NullPointer, _regex.label);
    stringExpression(subject);
    popString();
    pop(Kind::Regex);
    emit(RegexMatch, Kind::Integer);
}

void Bytecode::booleanAnd(const Expression* l, const Expression* r) {
    binary(l, r, &Bytecode::booleanExpression, And, Kind::Integer);
}
void Bytecode::booleanOr(const Expression* l, const Expression* r) {
    binary(l, r, &Bytecode::booleanExpression, Or, Kind::Integer);
}

// ---- modifiers

void Bytecode::modifiers(const Modifiers* modifiers, const Variable* variable) {
    pointer(variable);
    for (const auto& modifier : modifiers->modifiers()) {
        emitText(PushModifier, modifier->name());
        push(Kind::Pointer);
        if (modifier->parameters()) parameters(modifier->parameters());
        else emit(PushNull, Kind::List);
        pop(Kind::List);
        pop(Kind::Pointer);
        pop(Kind::Pointer);
        emit(Modify, Kind::Pointer);
    }
}

void Bytecode::modifiersString(const Modifiers* modifiers, const Variable* variable) {
    this->modifiers(modifiers, variable);
    pop(Kind::Pointer);
    emit(ToString);
    push(Kind::Text);
    push(Kind::Size);
}

void Bytecode::modifiersBoolean(const Modifiers* modifiers, const Variable* variable) {
    this->modifiers(modifiers, variable);
    pop(Kind::Pointer);
    emit(ToBoolean, Kind::Integer);
}

void Bytecode::modifiersDouble(const Modifiers* modifiers, const Variable* variable) {
    this->modifiers(modifiers, variable);
    pop(Kind::Pointer);
    emit(ToDouble, Kind::Double);
}

void Bytecode::parameters(const Parameters* parameters) {
    const auto& literals = parameters->literals();
    for (const auto& literal : literals)
        if (literal->type() == Type::Value) throw CompileError("Unknown typed values are currently unsupported");
    emit(CreateParams).integer = static_cast<int64_t>(literals.size());
    push(Kind::List);
    for (const auto& literal : literals) {
        switch (literal->type()) {
        case Type::Numeric:
            integerExpression(literal.get());
            pop(Kind::Integer);
            emit(AppendInteger);
            break;
        case Type::String:
            stringExpression(literal.get());
            popString();
            emit(AppendString);
            break;
        case Type::Boolean:
            booleanExpression(literal.get());
            pop(Kind::Integer);
            emit(AppendBoolean);
            break;
        default:
            doubleExpression(literal.get());
            pop(Kind::Double);
            emit(AppendDouble);
            break;
        }
    }
}

// ---- running

void Bytecode::process(Handler& handler) {
    Slot small[32];
    std::unique_ptr<Slot[]> large;
    Slot* stack = small;
    if (_depth > 32) {
        large = std::make_unique<Slot[]>(_depth);
        stack = large.get();
    }
    Slot* top = stack;  // the next free slot
    void* h = &handler;
    const Instruction* code = _code.data();
    const Instruction* ip = code;
    for (;;) {
        const Instruction& in = *ip++;
        switch (in.op) {
        case Return: return;
        case Fail: quillet_tpl_mark_failed(h, in.string.text); return;
        case Write: quillet_tpl_write(h, in.string.text, in.string.size); break;
        case WriteString:
            top -= 2;
            quillet_tpl_write(h, top[0].text, top[1].size);
            break;
        case Output: quillet_tpl_output(h, (--top)->pointer, in.flag); break;
        case OutputInteger: quillet_tpl_output_integer(h, (--top)->integer); break;
        case OutputBoolean: quillet_tpl_output_boolean(h, (--top)->integer != 0); break;
        case OutputDouble: quillet_tpl_output_double(h, (--top)->real); break;
        case PushInteger: (top++)->integer = in.integer; break;
        case PushDouble: (top++)->real = in.real; break;
        case PushString:
            top[0].text = in.string.text;
            top[1].size = in.string.size;
            top += 2;
            break;
        case PushNull: (top++)->pointer = nullptr; break;
        case PushVariable: (top++)->pointer = quillet_tpl_variable(h, in.string.text, in.string.size); break;
        case Member: top[-1].pointer = quillet_tpl_member(h, top[-1].pointer, in.string.text, in.string.size); break;
        case MemberAt:
            --top;
            top[-1].pointer = quillet_tpl_member_at(h, top[0].pointer, static_cast<std::size_t>(top[-1].integer));
            break;
        case MemberAtValue:
            --top;
            top[-1].pointer = quillet_tpl_member_at_value(h, top[0].pointer, top[-1].pointer);
            break;
        case MemberString:
            top -= 2;
            top[-1].pointer = quillet_tpl_member(h, top[1].pointer, top[-1].text, top[0].size);
            break;
        case ToString: {
            const void* value = top[-1].pointer;
            top[-1].text = quillet_tpl_to_string(h, value);
            (top++)->size = quillet_tpl_size(h, value);
            break;
        }
        case ToInteger: top[-1].integer = quillet_tpl_to_integer(h, top[-1].pointer); break;
        case ToDouble: top[-1].real = quillet_tpl_to_double(h, top[-1].pointer); break;
        case ToBoolean: top[-1].integer = quillet_tpl_to_boolean(h, top[-1].pointer); break;
        case TransferInteger: top[-1].pointer = quillet_tpl_transfer_integer(h, top[-1].integer); break;
        case TransferDouble: top[-1].pointer = quillet_tpl_transfer_double(h, top[-1].real); break;
        case TransferBoolean: top[-1].pointer = quillet_tpl_transfer_boolean(h, top[-1].integer != 0); break;
        case TransferString:
            --top;
            top[-1].pointer = quillet_tpl_transfer_string(h, top[-1].text, top[0].size);
            break;
        case Not: top[-1].integer = top[-1].integer == 0; break;
        case IntegerAdd:
            --top;
            top[-1].integer = quillet_tpl_iadd(top[-1].integer, top[0].integer);
            break;
        case IntegerSubtract:
            --top;
            top[-1].integer = quillet_tpl_isub(top[-1].integer, top[0].integer);
            break;
        case IntegerMultiply:
            --top;
            top[-1].integer = quillet_tpl_imul(top[-1].integer, top[0].integer);
            break;
        case IntegerDivide:
            --top;
            top[-1].integer = quillet_tpl_idiv(top[0].integer, top[-1].integer);
            break;
        case IntegerModulo:
            --top;
            top[-1].integer = quillet_tpl_imod(top[-1].integer, top[0].integer);
            break;
        case DoubleAdd:
            --top;
            top[-1].real = top[-1].real + top[0].real;
            break;
        case DoubleSubtract:
            --top;
            top[-1].real = top[-1].real - top[0].real;
            break;
        case DoubleMultiply:
            --top;
            top[-1].real = top[-1].real * top[0].real;
            break;
        case DoubleDivide:
            --top;
            top[-1].real = top[0].real / top[-1].real;
            break;
        case ZeroInteger:
            if (top[-1].integer == 0) ip = code + in.target;
            break;
        case ZeroDouble:
            if (top[-1].real == 0.0) ip = code + in.target;
            break;
        case NullPointer:
            if (!top[-1].pointer) ip = code + in.target;
            break;
        case ValuePlus:
            --top;
            top[-1].pointer = quillet_tpl_plus(h, top[-1].pointer, top[0].pointer);
            break;
        case ValueMinus:
            --top;
            top[-1].pointer = quillet_tpl_minus(h, top[-1].pointer, top[0].pointer);
            break;
        case ValueMultiply:
            --top;
            top[-1].pointer = quillet_tpl_multiply(h, top[-1].pointer, top[0].pointer);
            break;
        case ValueDivide:
            --top;
            top[-1].pointer = quillet_tpl_divide(h, top[-1].pointer, top[0].pointer);
            break;
        case ValueModulo:
            --top;
            top[-1].pointer = quillet_tpl_modulo(h, top[-1].pointer, top[0].pointer);
            break;
        case IntegerEqual:
            --top;
            top[-1].integer = top[-1].integer == top[0].integer;
            break;
        case IntegerNotEqual:
            --top;
            top[-1].integer = top[-1].integer != top[0].integer;
            break;
        case DoubleEqual:
            --top;
            top[-1].integer = top[-1].real == top[0].real;
            break;
        case DoubleNotEqual:
            --top;
            top[-1].integer = top[-1].real != top[0].real;
            break;
        case StringEqual:
        case StringNotEqual: {
            top -= 3;
            int compared = quillet_tpl_strcmp(h, top[-1].text, top[0].size, top[1].text, top[2].size);
            top[-1].integer = (compared == 0) == (in.op == StringEqual);
            break;
        }
        case IntegerGreater:
            --top;
            top[-1].integer = top[-1].integer > top[0].integer;
            break;
        case IntegerGreaterEqual:
            --top;
            top[-1].integer = top[-1].integer >= top[0].integer;
            break;
        case IntegerLess:
            --top;
            top[-1].integer = top[-1].integer < top[0].integer;
            break;
        case IntegerLessEqual:
            --top;
            top[-1].integer = top[-1].integer <= top[0].integer;
            break;
        case DoubleGreater:
            --top;
            top[-1].integer = top[-1].real > top[0].real;
            break;
        case DoubleGreaterEqual:
            --top;
            top[-1].integer = top[-1].real >= top[0].real;
            break;
        case DoubleLess:
            --top;
            top[-1].integer = top[-1].real < top[0].real;
            break;
        case DoubleLessEqual:
            --top;
            top[-1].integer = top[-1].real <= top[0].real;
            break;
        case ToDoubleTop: top[-1].real = static_cast<double>(top[-1].integer); break;
        case ToDoubleBelow: top[-2].real = static_cast<double>(top[-2].integer); break;
        case RegexCompile:
            --top;
            top[-1].object = quillet_tpl_regex_compile(h, top[-1].text, top[0].size);
            break;
        case RegexMatch: {
            top -= 2;
            void* regex = top[-1].object;
            bool found = quillet_tpl_regex_match(h, regex, top[0].text, top[1].size);
            quillet_tpl_regex_release(h, regex);
            top[-1].integer = found;
            break;
        }
        case And:
            --top;
            top[-1].integer = top[-1].integer & top[0].integer;
            break;
        case Or:
            --top;
            top[-1].integer = top[-1].integer | top[0].integer;
            break;
        case PushModifier: (top++)->object = quillet_tpl_modifier(h, in.string.text, in.string.size); break;
        case Modify:
            top -= 2;
            top[-1].pointer = quillet_tpl_modify_variable(h, top[-1].pointer, top[0].object, top[1].object);
            break;
        case CreateParams:
            (top++)->object = quillet_tpl_create_params(h, static_cast<std::size_t>(in.integer));
            break;
        case AppendInteger:
            --top;
            quillet_tpl_params_append_integer(h, top[-1].object, top[0].integer);
            break;
        case AppendDouble:
            --top;
            quillet_tpl_params_append_double(h, top[-1].object, top[0].real);
            break;
        case AppendBoolean:
            --top;
            quillet_tpl_params_append_boolean(h, top[-1].object, top[0].integer != 0);
            break;
        case AppendString:
            top -= 2;
            quillet_tpl_params_append_string(h, top[-1].object, top[0].text, top[1].size);
            break;
        case AssignInteger:
            quillet_tpl_assign_integer(h, in.string.text, in.string.size, (--top)->integer);
            break;
        case AssignDouble: quillet_tpl_assign_double(h, in.string.text, in.string.size, (--top)->real); break;
        case AssignBoolean:
            quillet_tpl_assign_boolean(h, in.string.text, in.string.size, (--top)->integer != 0);
            break;
        case AssignString:
            top -= 2;
            quillet_tpl_assign_string(h, in.string.text, in.string.size, top[0].text, top[1].size);
            break;
        case AssignValue: quillet_tpl_assign(h, in.string.text, in.string.size, (--top)->pointer); break;
        case Jump: ip = code + in.target; break;
        case JumpIfFalse:
            if ((--top)->integer == 0) ip = code + in.target;
            break;
        case CreateIterator: top[-1].object = quillet_tpl_create_iterator(h, top[-1].pointer); break;
        case JumpIfValid:
            if (quillet_tpl_valid_iterator(h, top[-1].object)) ip = code + in.target;
            break;
        case JumpIfInvalid:
            if (!quillet_tpl_valid_iterator(h, top[-1].object)) ip = code + in.target;
            break;
        case IteratorKey:
            quillet_tpl_assign(h, in.string.text, in.string.size, quillet_tpl_iterator_key(h, top[-1].object));
            break;
        case IteratorValue:
            quillet_tpl_assign(h, in.string.text, in.string.size, quillet_tpl_iterator_value(h, top[-1].object));
            break;
        case IteratorNext: quillet_tpl_iterator_next(h, top[-1].object); break;
        case Pop: --top; break;
        default: throw std::logic_error("unknown template instruction");
        }
    }
}

}  // namespace Quillet::Internal
