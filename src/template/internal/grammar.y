// Grammar of the template language. The parser generated from it is table
// driven (LALR(1) with default reductions); its stack holds at most 1000
// entries. Every node is owned by the node above it; tokens a rule does not
// keep are released when the rule is reduced.

%name QuilletParse
%token_prefix TK_
%token_type {Quillet::Internal::Token*}
%token_destructor { delete $$; (void)processor; }
%extra_argument { Quillet::Internal::TokenProcessor* processor }
%stack_size 1000
%start_symbol start

%include {
#include <cassert>
#include <string>
#include "template/internal/syntaxtree.h"
#include "template/internal/tokennames.h"
using namespace Quillet::Internal;
}

%syntax_error {
    (void)yymajor;
    (void)yyminor;
    if (processor->error().empty()) {
        // every terminal with an action in the state where the error was found
        std::string expected;
        for (int kind = 0; kind < YYNTOKEN; ++kind) {
            if (yy_find_shift_action((YYCODETYPE)kind, yypParser->yytos->stateno) == YY_ERROR_ACTION) continue;
            if (!expected.empty()) expected += ' ';
            expected += tokenName(kind);
        }
        std::string message = "Syntax error";
        if (!expected.empty()) message += ", expected one of the following tokens [" + expected + "]";
        processor->appendError(message);
    }
}
%parse_failure { processor->setError("Parse failure"); }
%stack_overflow { processor->stackOverflow(); }

// precedence, from the loosest to the tightest binding (the order of the
// declarations also gives the token numbers)
%left OR.
%left AND.
%right NOT.
%left EQ NE REGEX.
%left LT LE GT GE.
%token INTEGER DOUBLE.
%left PLUS MINUS.
%left MULTIPLY DIVIDE MOD.
%token COLON.
%left PIPE.
%token DOT LBRACK RBRACK MODE IDENTIFIER END_BRACES ESCAPE RAW EXPRESSION IF ENDIF ELSE ELSEIF
       FOREACH VARIABLE IN ENDFOREACH AS ASSIGN_FOREACH FOREACH_ELSE ASSIGN TO IS LPAREN RPAREN
       TRUE FALSE STRING.

%type statements {Statements*}
%destructor statements { delete $$; }
%type statement {Statement*}
%destructor statement { delete $$; }
%type ifStatement {Statement*}
%destructor ifStatement { delete $$; }
%type ifChain {IfChain*}
%destructor ifChain { delete $$; }
%type foreachStatement {Statement*}
%destructor foreachStatement { delete $$; }
%type assignStatement {Statement*}
%destructor assignStatement { delete $$; }
%type expr {Expression*}
%destructor expr { delete $$; }
%type literal {Literal*}
%destructor literal { delete $$; }
%type variable {Variable*}
%destructor variable { delete $$; }
%type parameters {Parameters*}
%destructor parameters { delete $$; }
%type modifiers {Modifiers*}
%destructor modifiers { delete $$; }
%type modifier {ModifierExpression*}
%destructor modifier { delete $$; }

start ::= MODE IDENTIFIER(B) END_BRACES statements(C). { processor->setMode(B); processor->setRoot(C); }
start ::= ESCAPE statements(C). { processor->setMode(new Token("html")); processor->setRoot(C); }
start ::= statements(C). { processor->setRoot(C); }

statements(A) ::= statements(B) statement(C). { A = B; A->add(C); }
statements(A) ::= statement(B). { A = new Statements(B); }

statement(A) ::= ifStatement(B). { A = B; }
statement(A) ::= RAW(B). { A = new RawStatement(B); }
statement(A) ::= EXPRESSION expr(B) END_BRACES. { A = new ExpressionStatement(B); }

// the elseif branches are gathered left-recursively, so that a long chain keeps
// the parser stack flat; the tree nests them as before
ifStatement(A) ::= ifChain(B) ENDIF. { A = B->release(); delete B; }
ifStatement(A) ::= ifChain(B) ELSE statements(C) ENDIF. { B->otherwise(C); A = B->release(); delete B; }
ifChain(A) ::= IF expr(B) END_BRACES statements(C). { A = new IfChain(new IfStatement(B, C, nullptr)); }
ifChain(A) ::= ifChain(B) ELSEIF expr(C) END_BRACES statements(D).
    { A = B; A->add(new IfStatement(C, D, nullptr)); processor->countBranch(); }

statement(A) ::= foreachStatement(B). { A = B; }
foreachStatement(A) ::= FOREACH VARIABLE(V) IN variable(S) END_BRACES statements(B) ENDFOREACH.
    { A = new ForEachStatement(S, nullptr, V, B, nullptr); }
foreachStatement(A) ::= FOREACH variable(S) AS VARIABLE(V) END_BRACES statements(B) ENDFOREACH.
    { A = new ForEachStatement(S, nullptr, V, B, nullptr); }
foreachStatement(A) ::= FOREACH variable(S) AS VARIABLE(K) ASSIGN_FOREACH VARIABLE(V) END_BRACES statements(B) ENDFOREACH.
    { A = new ForEachStatement(S, K, V, B, nullptr); }
foreachStatement(A) ::= FOREACH VARIABLE(V) IN variable(S) END_BRACES statements(B) FOREACH_ELSE statements(E) ENDFOREACH.
    { A = new ForEachStatement(S, nullptr, V, B, E); }
foreachStatement(A) ::= FOREACH variable(S) AS VARIABLE(V) END_BRACES statements(B) FOREACH_ELSE statements(E) ENDFOREACH.
    { A = new ForEachStatement(S, nullptr, V, B, E); }
foreachStatement(A) ::= FOREACH variable(S) AS VARIABLE(K) ASSIGN_FOREACH VARIABLE(V) END_BRACES statements(B) FOREACH_ELSE statements(E) ENDFOREACH.
    { A = new ForEachStatement(S, K, V, B, E); }

statement(A) ::= assignStatement(B). { A = B; }
assignStatement(A) ::= ASSIGN expr(B) TO VARIABLE(C) END_BRACES. { A = new AssignStatement(C, B); }
assignStatement(A) ::= EXPRESSION VARIABLE(C) IS expr(B) END_BRACES. { A = new AssignStatement(C, B); }

expr(A) ::= expr(B) REGEX expr(C). { A = new BinaryRegexOperator(B, C); processor->checkDepth(A); }
expr(A) ::= expr(B) EQ expr(C). { A = new BinaryEqualsOperator(B, C); processor->checkDepth(A); }
expr(A) ::= expr(B) NE expr(C). { A = new BinaryNotEqualsOperator(B, C); processor->checkDepth(A); }
expr(A) ::= expr(B) GT expr(C). { A = new BinaryGreaterOperator(B, C); processor->checkDepth(A); }
expr(A) ::= expr(B) GE expr(C). { A = new BinaryGreaterEqualsOperator(B, C); processor->checkDepth(A); }
expr(A) ::= expr(B) LT expr(C). { A = new BinaryLesserOperator(B, C); processor->checkDepth(A); }
expr(A) ::= expr(B) LE expr(C). { A = new BinaryLesserEqualsOperator(B, C); processor->checkDepth(A); }
expr(A) ::= NOT expr(B). { A = new BooleanInverter(B); processor->checkDepth(A); }
expr(A) ::= expr(B) AND expr(C). { A = new BinaryAndOperator(B, C); processor->checkDepth(A); }
expr(A) ::= expr(B) OR expr(C). { A = new BinaryOrOperator(B, C); processor->checkDepth(A); }
expr(A) ::= LPAREN expr(B) RPAREN. { A = B; }
expr(A) ::= variable(B). { A = B; }
expr(A) ::= expr(B) PLUS expr(C). { A = new BinaryPlusOperator(B, C); processor->checkDepth(A); }
expr(A) ::= expr(B) MINUS expr(C). { A = new BinaryMinusOperator(B, C); processor->checkDepth(A); }
expr(A) ::= expr(B) MULTIPLY expr(C). { A = new BinaryMultiplyOperator(B, C); processor->checkDepth(A); }
expr(A) ::= expr(B) DIVIDE expr(C). { A = new BinaryDivideOperator(B, C); processor->checkDepth(A); }
expr(A) ::= expr(B) MOD expr(C). { A = new BinaryModuloOperator(B, C); processor->checkDepth(A); }
expr(A) ::= literal(B). { A = B; }

literal(A) ::= TRUE. { A = new LiteralBoolean(true); }
literal(A) ::= FALSE. { A = new LiteralBoolean(false); }
literal(A) ::= INTEGER(B). { A = new LiteralInteger(B); }
literal(A) ::= MINUS INTEGER(B). { B->insert(0, 1, '-'); A = new LiteralInteger(B); }
literal(A) ::= DOUBLE(B). { A = new LiteralDouble(B); }
literal(A) ::= MINUS DOUBLE(B). { B->insert(0, 1, '-'); A = new LiteralDouble(B); }
literal(A) ::= STRING(B). { A = new LiteralString(B); }

variable(A) ::= literal(B) PIPE modifiers(C). { A = new Filter(new AnonymousVariable(B), C); processor->checkDepth(A); }
variable(A) ::= VARIABLE(B). { A = new LiteralVariable(B); processor->setPersonalized(); }
variable(A) ::= variable(B) LBRACK expr(C) RBRACK. { A = new VariableArrayAccess(B, C); processor->setPersonalized(); processor->checkDepth(A); }
variable(A) ::= variable(B) DOT IDENTIFIER(C). { A = new LiteralArrayAccess(B, C); processor->setPersonalized(); processor->checkDepth(A); }
variable(A) ::= variable(B) PIPE modifiers(C). { A = new Filter(B, C); processor->checkDepth(A); }

modifiers(A) ::= modifiers(B) PIPE modifier(C). { A = B; A->add(C); }
modifiers(A) ::= modifier(B). { A = new Modifiers(B); }
modifier(A) ::= IDENTIFIER(B) COLON parameters(C). { A = new ModifierExpression(B, C); }
modifier(A) ::= IDENTIFIER(B). { A = new ModifierExpression(B, nullptr); }
parameters(A) ::= parameters(B) COLON literal(C). { A = B; A->add(C); }
parameters(A) ::= literal(B). { A = new Parameters(B); }
