/*
 * Turns a template's syntax tree into the text of a C program that reaches values and output
 * through the callbacks table. The tree calls back into CCode: an expression leaves one Form on
 * the operand stack, made of C expressions, the statements that must run before them (the prelude)
 * and an effect level. The method that asked for the expression pops that form and builds a larger
 * form or a finished statement from it. Statements collect in _stream, nested branches get a
 * stream of their own, and long blocks move out into _functions.
 */
#include "template/internal/ccode.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "template/errors.h"
#include "template/internal/syntaxtree.h"
#include "template/source.h"

namespace Quillet::Internal {

namespace {

// A complete C statement with its line end, so it can directly follow a generated "if (...)".
const char* const divisionFailure = "callbacks->throw_exception(userdata, \"Zero division error\");\n";

// Gives two C arguments at once, the literal and its size. The size counts the bytes before
// escaping: a, line feed, b becomes "a\nb",3.
std::string quoted(const std::string& text) { return "\"" + CCode::escape(text) + "\"," + std::to_string(text.size()); }

std::string integerText(int64_t value) {
    // C has no negative literals: the digits 9223372036854775808 would be read first, without the
    // minus, and do not fit a signed 64-bit integer. Subtracting 1 from the next higher value
    // stays in range.
    if (value == INT64_MIN) return "(-9223372036854775807-1)";
    // a negative literal after a minus must not read as "--"
    if (value < 0) return "(" + std::to_string(value) + ")";
    return std::to_string(value);
}

std::string doubleText(double value) {
    // Printed as text, NaN and infinity would come out as bare words that C does not read as
    // numbers. The compiler builtins stand in for them and need no header.
    if (std::isnan(value)) return "(__builtin_nan(\"\"))";
    if (std::isinf(value)) return value > 0 ? "(__builtin_inf())" : "(-__builtin_inf())";
    // The largest double has 309 digits before the point; with sign, point, fifteen decimals and
    // the final zero byte it needs 327 bytes, so the buffer holds any finite value.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.15f", value);
    // fifteen decimals lose small numbers (1e-20 would become zero): then the
    // shortest form that reads back as the same double
    if (std::bit_cast<uint64_t>(std::strtod(buffer, nullptr)) != std::bit_cast<uint64_t>(value)) {
        std::snprintf(buffer, sizeof buffer, "%.17g", value);
        std::string text = buffer;
        // Without a point or exponent the text would be an integer literal in C, and a quotient
        // such as 5/2 would be cut to 2.
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        return value < 0 ? "(" + text + ")" : text;
    }
    // The signbit test catches negative zero, which is not less than 0 but still prints with a
    // minus and so needs the parentheses.
    return value < 0 || std::signbit(value) ? "(" + std::string(buffer) + ")" : std::string(buffer);
}

}  // namespace

// Makes text fit between the quotes of a C literal. Bytes without a case of their own, such as
// those of UTF-8 sequences, pass through unchanged. The previous input byte is remembered only for
// the question mark rule: two in a row come out as ?\?.
std::string CCode::escape(const std::string& text) {
    std::string result;
    result.reserve(text.size() + 8);
    char previous = 0;
    for (char c : text) {
        switch (c) {
        case '\0': result += "\\000"; break;  // three digits: a digit that follows stays a digit
        case '\a': result += "\\a"; break;
        case '\b': result += "\\b"; break;
        case '\t': result += "\\t"; break;
        case '\n': result += "\\n"; break;
        case '\v': result += "\\v"; break;
        case '\f': result += "\\f"; break;
        case '\r': result += "\\r"; break;
        case '"': result += "\\\""; break;
        case '\'': result += "\\'"; break;
        case '\\': result += "\\\\"; break;
        // no trigraph can form, whatever the compiler's language mode
        case '?': result += previous == '?' ? "\\?" : "?"; break;
        default: result += c;
        }
        previous = c;
    }
    return result;
}

CCode::CCode(const TokenProcessor& tree) { write(tree); }

CCode::CCode(const Source& source) {
    SyntaxTree tree;
    parse(tree, source);
    write(tree);
}

void CCode::write(const TokenProcessor& tree) {
    // The body has to be generated before _text is put together, because generating it is what
    // fills _functions. The part functions then stand above show_template, which calls them.
    std::string body = block([&] { tree.generate(this); });
    _text = "#include <quillet/callbacks.h>\n" + _functions;
    _text += "void show_template(struct quillet_tpl_callbacks *callbacks, void *userdata) {\n" + body + "}\n";
    // These two globals let whoever loads the compiled library read the template's properties
    // without running it.
    _text += "int personalized = " + std::string(tree.personalized() ? "1" : "0") + ";\n";
    _text += "const char *mode = \"" + escape(tree.mode()) + "\";\n";
}

template <typename Generate>
std::string CCode::block(Generate generate) {
    // Sets the enclosing stream aside, so that begin() inside the nested block can cut only this
    // block's whole statements and never the half-written if or while around it.
    _saved.push_back(std::move(_stream));
    _stream = std::ostringstream();
    _calls.emplace_back();
    generate();
    // Calls to split-off parts come first, since those parts hold the earlier statements of the
    // block; what is left in the stream follows them.
    std::string code = _calls.back() + _stream.str();
    _calls.pop_back();
    _stream = std::move(_saved.back());
    _saved.pop_back();
    return code;
}

void CCode::begin() {
    // Must run before a statement writes its first character, as the stream then holds only
    // complete statements. Blocks shorter than functionSize stay in one piece.
    if (_calls.empty() || static_cast<std::size_t>(_stream.tellp()) < functionSize) return;
    // statements share nothing but the callbacks and the run state: what the block
    // holds so far runs as a function of its own, in the same place
    std::string name = "quillet_part" + std::to_string(++_parts);
    // The parameters carry the same names as in show_template, so the moved text works unchanged.
    // A nested block is finished before its enclosing block can be cut, so its parts are already
    // defined above the function that calls them.
    _functions += "static void " + name + "(struct quillet_tpl_callbacks *callbacks, void *userdata) {\n" +
                  _stream.str() + "}\n";
    _calls.back() += name + "(callbacks,userdata);\n";
    _stream = std::ostringstream();
}

// ---- the operand stack

void CCode::push(std::string prelude, const char* type, std::string expression, Effect effect) {
    Form form;
    form.prelude = std::move(prelude);
    form.parts.emplace_back(type, std::move(expression));
    form.effect = effect;
    _forms.push_back(std::move(form));
}

// Every toInteger, toString, pointer and similar call must leave exactly one form behind. An
// expression that pushes nothing ends here with an error, provided the stack holds no other form.
CCode::Form CCode::pop() {
    if (_forms.empty()) throw RunTimeError("Internal stack is empty");
    Form form = std::move(_forms.back());
    _forms.pop_back();
    return form;
}

// This and the next five helpers ask the tree for an expression in one C type and take the result
// off the stack at once, so that operands can be held as local forms and combined in any order.
CCode::Form CCode::integerForm(const Expression* expression) {
    expression->toInteger(this);
    return pop();
}
CCode::Form CCode::doubleForm(const Expression* expression) {
    expression->toDouble(this);
    return pop();
}
CCode::Form CCode::booleanForm(const Expression* expression) {
    expression->toBoolean(this);
    return pop();
}
CCode::Form CCode::stringForm(const Expression* expression) {
    expression->toString(this);
    return pop();
}
CCode::Form CCode::pointerForm(const Expression* expression) {
    expression->toPointer(this);
    return pop();
}
CCode::Form CCode::pointerForm(const Variable* variable) {
    variable->pointer(this);
    return pop();
}

// The counter is not reset between statements or part functions, so a name stays unique throughout
// the generated program.
std::string CCode::temporary() { return "q" + std::to_string(++_temporaries); }

// Stores each part of a form in a new C variable and lets the form refer to that variable. The
// form's own prelude must already be in the given prelude, because the expression may use
// temporaries declared there. A string form yields two variables, one for the pointer and one for
// the size.
void CCode::hoist(Form& form, std::string& prelude) {
    for (auto& [type, expression] : form.parts) {
        std::string name = temporary();
        prelude += type + (type.back() == '*' ? "" : " ") + name + " = " + expression + ";\n";
        expression = name;
    }
    // Reading a variable has no effect, so the form may now be repeated or moved freely.
    form.effect = Pure;
}

std::string CCode::sequence(std::vector<Form*> operands) {
    // C leaves the order in which arguments are evaluated open, so operands whose order matters
    // cannot all stay inline. This finds the last operand that has a side effect or a prelude;
    // Side operands before it must be pinned down first.
    std::size_t last = 0;
    bool any = false;
    for (std::size_t i = 0; i < operands.size(); ++i)
        if (operands[i]->effect == Side || !operands[i]->prelude.empty()) last = i, any = true;
    std::string prelude;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        prelude += operands[i]->prelude;
        // With two Side operands A and B, the first becomes "q1 = A;" in the prelude and B stays
        // inline, so A runs before B. The last one needs no variable, as nothing after it has to
        // wait. Pure and Quiet operands stay inline too.
        if (any && i < last && operands[i]->effect == Side) hoist(*operands[i], prelude);
    }
    return prelude;
}

void CCode::statement(const std::string& prelude, const std::string& text) {
    // The braces limit the prelude's temporaries to this one statement.
    if (prelude.empty()) _stream << text;
    else _stream << "{\n" << prelude << text << "}\n";
}

// ---- statements

void CCode::raw(const std::string& text) {
    begin();
    _stream << "callbacks->write(userdata," << quoted(text) << ");\n";
}

void CCode::output(const Variable* variable) {
    begin();
    Form value = pointerForm(variable);
    statement(value.prelude, "callbacks->output(userdata," + value.expr() + ",1);\n");
}

void CCode::output(const Filter* filter) {
    begin();
    // The raw modifier switches escaping off wherever it stands in the chain, not only at its end.
    bool raw = false;
    for (const auto& modifier : filter->modifiers()->modifiers()) raw = raw || modifier->name() == "raw";
    // The cast selects the pointerForm overload for variables.
    Form value = pointerForm(static_cast<const Variable*>(filter));
    statement(value.prelude, "callbacks->output(userdata," + value.expr() + (raw ? ",0);\n" : ",1);\n"));
}

void CCode::write(const Expression* expression) {
    begin();
    // The static type of the expression picks the callback, so numbers and booleans are printed
    // without first becoming value pointers.
    switch (expression->type()) {
    case Type::Numeric: {
        Form form = integerForm(expression);
        statement(form.prelude, "callbacks->output_integer(userdata," + form.expr() + ");\n");
        break;
    }
    case Type::Boolean: {
        Form form = booleanForm(expression);
        statement(form.prelude, "callbacks->output_boolean(userdata," + form.expr() + ");\n");
        break;
    }
    case Type::Double: {
        Form form = doubleForm(expression);
        statement(form.prelude, "callbacks->output_double(userdata," + form.expr() + ");\n");
        break;
    }
    case Type::Value: {
        Form form = pointerForm(expression);
        statement(form.prelude, "callbacks->output(userdata," + form.expr() + ",1);\n");
        break;
    }
    case Type::String: {
        Form form = stringForm(expression);
        // A string expression goes to write, which takes no escape flag, whereas a Value goes to
        // output with escaping on.
        statement(form.prelude, "callbacks->write(userdata," + form.expr(0) + "," + form.expr(1) + ");\n");
        break;
    }
    }
}

void CCode::condition(const Expression* expression, const Statements* thenBranch, const Statements* elseBranch) {
    begin();
    // The test is generated into a form before anything is written, because its prelude has to
    // stand in front of the if. The extra braces opened for that prelude are closed after the
    // whole if, else branch included.
    Form test = booleanForm(expression);
    if (!test.prelude.empty()) _stream << "{\n" << test.prelude;
    _stream << "if (" << test.expr() << "){\n";
    // Each branch is its own block, so a long branch can be split into functions while this if is
    // still open.
    if (thenBranch) _stream << block([&] { thenBranch->generate(this); });
    if (elseBranch) {
        _stream << "}else{\n";
        _stream << block([&] { elseBranch->generate(this); });
    }
    _stream << "}\n";
    if (!test.prelude.empty()) _stream << "}\n";
}

void CCode::foreach(const Variable* source, const std::string& key, const std::string& value, const Statements* body,
                    const Statements* elseBranch) {
    begin();
    Form list = pointerForm(source);
    // The braces are always written here, since they also give the C variable iterator its scope.
    // A nested loop can then declare its own iterator under the same name.
    _stream << "{\n" << list.prelude;
    _stream << "void *iterator = callbacks->create_iterator(userdata," << list.expr() << ");\n";
    if (elseBranch) {
        // The else branch belongs to a source that has no elements: it is chosen by a test before
        // the loop, while the loop tests again for itself.
        _stream << "if (!callbacks->valid_iterator(userdata,iterator)) {\n";
        _stream << block([&] { elseBranch->generate(this); });
        _stream << "} else {\n";
    }
    _stream << "while (callbacks->valid_iterator(userdata,iterator)) {\n";
    // An empty key or value name means that the template did not ask for it, and no assignment is
    // written.
    if (!key.empty())
        _stream << "callbacks->assign(userdata," << quoted(key) << ",callbacks->iterator_key(userdata,iterator));\n";
    if (!value.empty())
        _stream << "callbacks->assign(userdata," << quoted(value) << ",callbacks->iterator_value(userdata,iterator));\n";
    if (body) _stream << block([&] { body->generate(this); });
    // The step comes after the body, so key and value are read from the current element before the
    // iterator moves on.
    _stream << "callbacks->iterator_next(userdata,iterator);\n";
    _stream << "}\n";
    if (elseBranch) _stream << "}\n";
    _stream << "}\n";
}

void CCode::assign(const std::string& name, const Expression* expression) {
    begin();
    std::string target = quoted(name);
    // As with output, the static type selects the callback, and a number or boolean is assigned
    // without a detour through a value pointer.
    switch (expression->type()) {
    case Type::Numeric: {
        Form form = integerForm(expression);
        statement(form.prelude, "callbacks->assign_integer(userdata," + target + "," + form.expr() + ");\n");
        break;
    }
    case Type::String: {
        Form form = stringForm(expression);
        statement(form.prelude,
                  "callbacks->assign_string(userdata," + target + "," + form.expr(0) + "," + form.expr(1) + ");\n");
        break;
    }
    case Type::Boolean: {
        Form form = booleanForm(expression);
        statement(form.prelude, "callbacks->assign_boolean(userdata," + target + "," + form.expr() + ");\n");
        break;
    }
    case Type::Double: {
        Form form = doubleForm(expression);
        statement(form.prelude, "callbacks->assign_double(userdata," + target + "," + form.expr() + ");\n");
        break;
    }
    case Type::Value: {
        Form form = pointerForm(expression);
        statement(form.prelude, "callbacks->assign(userdata," + target + "," + form.expr() + ");\n");
        break;
    }
    }
}

// ---- literals and variables

void CCode::stringValue(const std::string& value) {
    Form form;
    // The empty string becomes NULL with size 0, so code that receives a string form has to go by
    // the size.
    form.parts.emplace_back("const char *", value.empty() ? "NULL" : "\"" + escape(value) + "\"");
    form.parts.emplace_back("size_t", std::to_string(value.size()));
    _forms.push_back(std::move(form));
}

void CCode::integerValue(int64_t value) { push({}, "int64_t", integerText(value), Pure); }

void CCode::doubleValue(double value) { push({}, "double", doubleText(value), Pure); }

void CCode::varPointer(const std::string& name) {
    // Quiet ranks between Pure and Side: the lookup is a call worth doing only once, but it needs
    // no fixed place among the other operands.
    push({}, "const void *", "callbacks->variable(userdata," + quoted(name) + ")", Quiet);
}

void CCode::varPointer(const Variable* parent, const std::string& name) {
    Form value = pointerForm(parent);
    push(value.prelude, "const void *", "callbacks->member(userdata," + value.expr() + "," + quoted(name) + ")", Side);
}

void CCode::varPointer(const Variable* parent, const Expression* key) {
    // The type of the key decides how the member is found: a Numeric key by position, a Value key
    // by the value itself, and everything else, doubles and booleans included, by its text as a
    // name.
    Form index;
    const char* callback;
    switch (key->type()) {
    case Type::Numeric:
        index = integerForm(key);
        callback = "callbacks->member_at(userdata,";
        break;
    case Type::Value:
        index = pointerForm(key);
        callback = "callbacks->member_at_value(userdata,";
        break;
    default:
        index = stringForm(key);
        callback = "callbacks->member(userdata,";
        break;
    }
    Form value = pointerForm(parent);
    // The key is evaluated before the parent, although it comes after it in the call. If both have
    // side effects, the key is hoisted and the parent stays inline.
    std::string prelude = sequence({&index, &value});
    std::string arguments = index.expr(0);
    // Only a string key has a second part, the size that member expects after the name.
    if (index.parts.size() > 1) arguments += "," + index.expr(1);
    push(prelude, "const void *", callback + value.expr() + "," + arguments + ")", Side);
}

void CCode::stringVariable(const Variable* variable) {
    // pointer and size come from one evaluation of the value
    Form value = pointerForm(variable);
    std::string prelude = value.prelude;
    // The expression is used twice below, so even a Quiet lookup is stored first; a Pure one may
    // simply be repeated.
    if (value.effect != Pure) hoist(value, prelude);
    Form form;
    form.prelude = prelude;
    form.parts.emplace_back("const char *", "callbacks->to_string(userdata," + value.expr() + ")");
    form.parts.emplace_back("size_t", "callbacks->size(userdata," + value.expr() + ")");
    form.effect = Side;
    _forms.push_back(std::move(form));
}

void CCode::variable(const Variable* variable) { stringVariable(variable); }

void CCode::integerVariable(const Variable* variable) {
    Form value = pointerForm(variable);
    push(value.prelude, "int64_t", "callbacks->to_integer(userdata," + value.expr() + ")", Side);
}

void CCode::booleanVariable(const Variable* variable) {
    Form value = pointerForm(variable);
    push(value.prelude, "int", "callbacks->to_boolean(userdata," + value.expr() + ")", Side);
}

void CCode::doubleVariable(const Variable* variable) {
    Form value = pointerForm(variable);
    push(value.prelude, "double", "callbacks->to_double(userdata," + value.expr() + ")", Side);
}

void CCode::pointerString(const Expression* expression) {
    // In this and the next three methods the transfer call raises a Pure operand to Quiet, and
    // std::max keeps a Side operand at Side. This relies on the levels being ordered Pure, Quiet,
    // Side.
    Form text = stringForm(expression);
    push(text.prelude, "const void *",
         "callbacks->transfer_string(userdata," + text.expr(0) + "," + text.expr(1) + ")",
         std::max(text.effect, Quiet));
}

void CCode::pointerInteger(const Expression* expression) {
    Form number = integerForm(expression);
    push(number.prelude, "const void *", "callbacks->transfer_integer(userdata," + number.expr() + ")",
         std::max(number.effect, Quiet));
}

void CCode::pointerDouble(const Expression* expression) {
    Form number = doubleForm(expression);
    push(number.prelude, "const void *", "callbacks->transfer_double(userdata," + number.expr() + ")",
         std::max(number.effect, Quiet));
}

void CCode::pointerBoolean(const Expression* expression) {
    Form flag = booleanForm(expression);
    push(flag.prelude, "const void *", "callbacks->transfer_boolean(userdata," + flag.expr() + ")",
         std::max(flag.effect, Quiet));
}

void CCode::negateBoolean(const Expression* expression) {
    Form flag = booleanForm(expression);
    push(flag.prelude, "int", "(!" + flag.expr() + ")", flag.effect);
}

// ---- arithmetic

void CCode::binary(const Expression* left, const Expression* right, Form (CCode::*form)(const Expression*),
                   const char* type, const char* before, const char* middle, Effect effect) {
    // Renders both operands with the same conversion and joins them as before, left, middle, right
    // and a closing parenthesis, so before has to open exactly one. For 2 and 3, integerPlus gives
    // quillet_tpl_iadd(2,3), while doublePlus puts a + between its operands. The result takes the
    // highest effect of the operands, as left after hoisting, and of the operation.
    Form l = (this->*form)(left);
    Form r = (this->*form)(right);
    std::string prelude = sequence({&l, &r});
    push(prelude, type, before + l.expr() + middle + r.expr() + ")", std::max(std::max(l.effect, r.effect), effect));
}

void CCode::integerPlus(const Expression* l, const Expression* r) {
    binary(l, r, &CCode::integerForm, "int64_t", "quillet_tpl_iadd(", ",", Pure);
}
void CCode::integerMinus(const Expression* l, const Expression* r) {
    binary(l, r, &CCode::integerForm, "int64_t", "quillet_tpl_isub(", ",", Pure);
}
void CCode::integerMultiply(const Expression* l, const Expression* r) {
    binary(l, r, &CCode::integerForm, "int64_t", "quillet_tpl_imul(", ",", Pure);
}
void CCode::doublePlus(const Expression* l, const Expression* r) {
    binary(l, r, &CCode::doubleForm, "double", "(", "+", Pure);
}
void CCode::doubleMinus(const Expression* l, const Expression* r) {
    binary(l, r, &CCode::doubleForm, "double", "(", "-", Pure);
}
void CCode::doubleMultiply(const Expression* l, const Expression* r) {
    binary(l, r, &CCode::doubleForm, "double", "(", "*", Pure);
}
void CCode::pointerPlus(const Expression* l, const Expression* r) {
    binary(l, r, &CCode::pointerForm, "const void *", "callbacks->plus(userdata,", ",", Side);
}
void CCode::pointerMinus(const Expression* l, const Expression* r) {
    binary(l, r, &CCode::pointerForm, "const void *", "callbacks->minus(userdata,", ",", Side);
}
void CCode::pointerMultiply(const Expression* l, const Expression* r) {
    binary(l, r, &CCode::pointerForm, "const void *", "callbacks->multiply(userdata,", ",", Side);
}

// The divisor is needed twice, in the zero test and in the operation, so it is hoisted unless it
// is Pure. The test goes into the prelude and thereby runs before the expression that divides.
void CCode::divide(const Expression* left, const Expression* right, bool remainder, bool doubles) {
    const char* type = doubles ? "double" : "int64_t";
    Form (CCode::*form)(const Expression*) = doubles ? &CCode::doubleForm : &CCode::integerForm;
    std::string prelude;
    Form l, r;
    if (remainder) {
        // the dividend first, then the divisor
        l = (this->*form)(left);
        r = (this->*form)(right);
        prelude = l.prelude;
        // The dividend has to run before the divisor's prelude and the zero test, which a Side
        // expression left inline would not do.
        if (l.effect == Side) hoist(l, prelude);
        prelude += r.prelude;
        if (r.effect != Pure) hoist(r, prelude);
        prelude += "if (" + r.expr() + " == 0) " + divisionFailure;
    } else {
        // the divisor first and checked, then the dividend
        r = (this->*form)(right);
        prelude = r.prelude;
        if (r.effect != Pure) hoist(r, prelude);
        prelude += "if (" + r.expr() + " == 0) " + divisionFailure;
        l = (this->*form)(left);
        // The dividend's prelude follows the zero test, so its statements come after the divisor
        // has been checked.
        prelude += l.prelude;
    }
    std::string expression = doubles ? "(" + l.expr() + "/" + r.expr() + ")"
                             : remainder ? "quillet_tpl_imod(" + l.expr() + "," + r.expr() + ")"
                                         : "quillet_tpl_idiv(" + l.expr() + "," + r.expr() + ")";
    // The divisor is Pure by now, so only the dividend's effect is left. The prelude is never
    // empty, which makes sequence() place earlier Side operands before the zero test.
    push(prelude, type, expression, l.effect);
}

void CCode::integerDivide(const Expression* l, const Expression* r) { divide(l, r, false, false); }
void CCode::doubleDivide(const Expression* l, const Expression* r) { divide(l, r, false, true); }
void CCode::integerModulo(const Expression* l, const Expression* r) { divide(l, r, true, false); }

void CCode::pointerDivision(const Expression* left, const Expression* right, const char* callback) {
    Form l = pointerForm(left);
    Form r = pointerForm(right);
    std::string prelude = sequence({&l, &r});
    // The result must be in a variable before it can be tested for NULL, the sign of a division by
    // zero. After the test the name alone stands for the value, hence Pure.
    std::string result = temporary();
    prelude += "const void *" + result + " = callbacks->" + callback + "(userdata," + l.expr() + "," + r.expr() + ");\n";
    prelude += "if (" + result + " == NULL) " + divisionFailure;
    push(prelude, "const void *", result, Pure);
}

void CCode::pointerDivide(const Expression* l, const Expression* r) { pointerDivision(l, r, "divide"); }
void CCode::pointerModulo(const Expression* l, const Expression* r) { pointerDivision(l, r, "modulo"); }

// ---- comparisons and logic

void CCode::comparison(const Expression* left, const Expression* right, const char* op) {
    // The stronger type of the two sides decides, in the order Double, Numeric, Boolean. Comparing
    // 1 with 1.5 thus converts both to double and finds them different, instead of cutting 1.5 to
    // an integer. Two Values, two Strings or one of each are compared as text.
    Type lt = left->type(), rt = right->type();
    if (lt == Type::Double || rt == Type::Double) return binary(left, right, &CCode::doubleForm, "int", "(", op, Pure);
    if (lt == Type::Numeric || rt == Type::Numeric)
        return binary(left, right, &CCode::integerForm, "int", "(", op, Pure);
    if (lt == Type::Boolean || rt == Type::Boolean)
        return binary(left, right, &CCode::booleanForm, "int", "(", op, Pure);
    Form l = stringForm(left);
    Form r = stringForm(right);
    std::string prelude = sequence({&l, &r});
    push(prelude, "int",
         "(callbacks->strcmp(userdata," + l.expr(0) + "," + l.expr(1) + "," + r.expr(0) + "," + r.expr(1) + ") " +
             op + " 0)",
         std::max(l.effect, r.effect));
}

void CCode::equals(const Expression* l, const Expression* r) { comparison(l, r, "=="); }
void CCode::notEquals(const Expression* l, const Expression* r) { comparison(l, r, "!="); }

void CCode::ordering(const Expression* left, const Expression* right, const char* op) {
    auto numeric = [this](const Expression* e) {
        // An ordering is always numeric. A Value is read as a double so that it keeps its
        // fraction, and strings and booleans are read as integers. The sides may differ in type:
        // in 3 < 3.5, C itself converts the 3 to double.
        return e->type() == Type::Double || e->type() == Type::Value ? doubleForm(e) : integerForm(e);
    };
    Form l = numeric(left);
    Form r = numeric(right);
    std::string prelude = sequence({&l, &r});
    push(prelude, "int", "(" + l.expr() + op + r.expr() + ")", std::max(l.effect, r.effect));
}

void CCode::greater(const Expression* l, const Expression* r) { ordering(l, r, ">"); }
void CCode::greaterEquals(const Expression* l, const Expression* r) { ordering(l, r, ">="); }
void CCode::lesser(const Expression* l, const Expression* r) { ordering(l, r, "<"); }
void CCode::lesserEquals(const Expression* l, const Expression* r) { ordering(l, r, "<="); }

void CCode::regex(const Expression* subject, const Expression* pattern) {
    // the pattern first, as the native back end compiles it before the subject
    Form p = stringForm(pattern);
    Form s = stringForm(subject);
    // The order here is that of evaluation; in the call below the subject still comes first.
    std::string prelude = sequence({&p, &s});
    // The callback gives 0 for a match, so the comparison turns a match into 1. The form is Side
    // even for two literals, because a bad pattern throws.
    push(prelude, "int",
         "(callbacks->regex(userdata," + s.expr(0) + "," + s.expr(1) + "," + p.expr(0) + "," + p.expr(1) + ") == 0)",
         Side);
}

// both sides are evaluated, left first, whatever the left one gives
void CCode::booleanAnd(const Expression* l, const Expression* r) {
    // The bitwise operator evaluates both operands, but it needs them to be 0 or 1: 1&2 would give
    // 0. Preludes run unconditionally in any case, so a short-circuit operator could not hold them
    // back.
    binary(l, r, &CCode::booleanForm, "int", "(", "&", Pure);
}
void CCode::booleanOr(const Expression* l, const Expression* r) {
    binary(l, r, &CCode::booleanForm, "int", "(", "|", Pure);
}

// ---- modifiers

void CCode::modifiers(const Modifiers* modifiers, const Variable* variable) {
    // Each round wraps the form so far in another modify_variable call. With modifiers a and b the
    // call for a becomes the value argument of the call for b, so a runs first. An empty chain
    // leaves the variable's own form.
    Form current = pointerForm(variable);
    for (const auto& modifier : modifiers->modifiers()) {
        Form list;
        if (modifier->parameters()) {
            parameters(modifier->parameters());
            list = pop();
        } else {
            list.parts.emplace_back("void *", "NULL");
        }
        std::string prelude = sequence({&current, &list});
        std::string expression = "callbacks->modify_variable(userdata," + current.expr() +
                                 ",callbacks->modifier(userdata," + quoted(modifier->name()) + ")," + list.expr() + ")";
        current = Form();
        current.prelude = prelude;
        current.parts.emplace_back("const void *", expression);
        current.effect = Side;
    }
    _forms.push_back(std::move(current));
}

void CCode::modifiersString(const Modifiers* modifiers, const Variable* variable) {
    // the chain runs once; pointer and size come from its one result
    this->modifiers(modifiers, variable);
    Form value = pop();
    std::string prelude = value.prelude;
    // Left inline, the whole chain would appear in both calls below and run twice.
    hoist(value, prelude);
    Form form;
    form.prelude = prelude;
    form.parts.emplace_back("const char *", "callbacks->to_string(userdata," + value.expr() + ")");
    form.parts.emplace_back("size_t", "callbacks->size(userdata," + value.expr() + ")");
    form.effect = Side;
    _forms.push_back(std::move(form));
}

void CCode::modifiersBoolean(const Modifiers* modifiers, const Variable* variable) {
    // One use of the result is enough here, so the chain can stay inline, unlike in
    // modifiersString.
    this->modifiers(modifiers, variable);
    Form value = pop();
    push(value.prelude, "int", "callbacks->to_boolean(userdata," + value.expr() + ")", Side);
}

void CCode::modifiersDouble(const Modifiers* modifiers, const Variable* variable) {
    this->modifiers(modifiers, variable);
    Form value = pop();
    push(value.prelude, "double", "callbacks->to_double(userdata," + value.expr() + ")", Side);
}

void CCode::parameters(const Parameters* parameters) {
    const auto& literals = parameters->literals();
    // All types are checked before any literal is rendered, so an unsupported parameter leaves no
    // forms on the stack.
    for (const auto& literal : literals)
        if (literal->type() == Type::Value) throw CompileError("Unknown typed values are currently unsupported");
    std::vector<Form> values;
    for (const auto& literal : literals) {
        switch (literal->type()) {
        case Type::Numeric: values.push_back(integerForm(literal.get())); break;
        case Type::String: values.push_back(stringForm(literal.get())); break;
        case Type::Boolean: values.push_back(booleanForm(literal.get())); break;
        default: values.push_back(doubleForm(literal.get())); break;
        }
    }
    // the appends nest around the creation, so the list receives the parameters in order
    std::string text;
    // Writes the opening calls from the last parameter to the first. For 1 and "a" the text is
    // append_string(append_integer(create_params(2),1),"a",1), leaving out prefixes and userdata;
    // the innermost append runs first and adds the 1.
    for (std::size_t i = literals.size(); i-- > 0;) {
        switch (literals[i]->type()) {
        case Type::Numeric: text += "callbacks->params_append_integer(userdata,"; break;
        case Type::String: text += "callbacks->params_append_string(userdata,"; break;
        case Type::Boolean: text += "callbacks->params_append_boolean(userdata,"; break;
        default: text += "callbacks->params_append_double(userdata,"; break;
        }
    }
    text += "callbacks->create_params(userdata," + std::to_string(literals.size()) + ")";
    // Closes the calls from the inside out, which is the parameters' own order. Only the
    // expressions of the values are used, so a parameter must render without a prelude.
    for (const Form& value : values) {
        text += "," + value.expr(0);
        if (value.parts.size() > 1) text += "," + value.expr(1);
        text += ")";
    }
    push({}, "void *", text, Quiet);
}

}  // namespace Quillet::Internal
