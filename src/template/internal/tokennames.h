#pragma once
// Names of the token kinds, as syntax errors list them ("$" is the end of input).

namespace Quillet::Internal {

// the name of a token kind, or "?" for a kind that does not exist
const char* tokenName(int kind);

// the token kind that the scanner reports for text it does not know
constexpr int unknownToken = -1;

}  // namespace Quillet::Internal
