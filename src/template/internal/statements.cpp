/*
 * Each statement node hands itself to one Generator operation, and a statement list walks its
 * children in order. Child nodes are passed as borrowed pointers that the tree still owns.
 */
#include "template/internal/statements.h"

#include "template/internal/generator.h"

namespace Quillet::Internal {

void Statements::generate(Generator* generator) const {
    for (const auto& statement : _statements) statement->generate(generator);
}

void RawStatement::generate(Generator* generator) const { generator->raw(*_text); }

void ExpressionStatement::generate(Generator* generator) const { _expression->output(generator); }

void IfStatement::generate(Generator* generator) const {
    generator->condition(_condition.get(), _then.get(), _else.get());
}

void ForEachStatement::generate(Generator* generator) const {
    // A loop without a key passes an empty name; a missing else branch passes null.
    generator->foreach(_source.get(), key(), *_value, _body.get(), _else.get());
}

void AssignStatement::generate(Generator* generator) const { generator->assign(*_name, _value.get()); }

}  // namespace Quillet::Internal
