/*
 * Tokens are pushed one at a time down a chain of nested blocks, from Stylesheet to Rule,
 * Selectors, Selector, SimpleSelector and its parts. A non-null answer from process() means the
 * token was taken; null hands it back to the owner, which decides what it ends or starts. Parsing
 * must come before matching, because a Selector works out its specificity only when a token ends
 * it. inlinize() then offers the rules to each element in order, and Element keeps one winner per
 * property as a pointer to its declaration, so the rules must stay alive and unchanged during that
 * pass.
 */
#pragma once
// Selectors, rules and stylesheets over a node type, and the inliner that writes the
// winning declarations of a stylesheet into the style attributes of a document.
//
// The node type offers: valid(), isElement(), name() (null when absent), parent(),
// previous(), next() (siblings of every kind), attribute(name) as std::optional<std::string>,
// attribute(name, value) to set one. The document type offers traverse(callback).
#include <strings.h>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>
#include "responsive/html/css.h"

namespace Tavolen::CSS {

// ---- pseudo-classes ---------------------------------------------------------------------

template <class Node>
class PseudoImpl {
public:
    virtual ~PseudoImpl() = default;
    // Answering false hands the token back through Pseudo to the compound, so a plain name such as
    // first-child is complete after its identifier.
    virtual bool process(int, char const*, size_t) { return false; }
    // Kinds that keep this answer match no element: a selector such as a:hover is parsed and
    // printed, but contributes nothing to the inlined styles.
    virtual bool match(Node const&) const { return false; }
    // The same weight as one class or attribute condition in SimpleSelector::specificity().
    virtual uint32_t specificity() const { return 256; }
    virtual std::string toString() const { return {}; }
};

template <class Node>
class PseudoIdentifier : public PseudoImpl<Node> {
public:
    explicit PseudoIdentifier(std::string name) : _name(std::move(name)) {}
    std::string toString() const override { return _name; }

private:
    std::string _name;
};

// Collects the raw argument text up to and including the first ')'. For nth-child(2n) the name is
// "nth-child" and the stored arguments are "2n)".
template <class Node>
class PseudoFunction : public PseudoImpl<Node> {
public:
    explicit PseudoFunction(std::string name) : _name(std::move(name)) {}
    bool process(int token, char const* text, size_t length) override {
        // After the closing parenthesis the next token belongs to the compound again, so it is
        // refused here.
        if (_finished) return false;
        _arguments.append(text, length);
        if (token == ')') _finished = true;
        return true;
    }
    std::string toString() const override {
        std::string arguments = _arguments;
        // The stored text ends with the closing parenthesis, which is removed before one is added
        // back. Input that ended early has none to remove and still prints closed.
        if (!arguments.empty() && arguments.back() == ')') arguments.pop_back();
        return _name + "(" + arguments + ")";
    }

private:
    std::string _name;
    std::string _arguments;
    bool _finished = false;
};

namespace Structural {

template <class Node>
bool sameName(Node const& a, Node const& b) {
    char const* x = a.name();
    char const* y = b.name();
    // A missing name on either side counts as different, so strcasecmp never gets a null pointer.
    return x && y && strcasecmp(x, y) == 0;
}

// Walks back over all earlier siblings, passing over text and comments; just an element of the
// same name stops it. Among the children p, div, p the first p and the div pass, the second p
// fails.
template <class Node>
bool noPreviousOfType(Node const& node) {
    for (Node sibling = node.previous(); sibling.valid(); sibling = sibling.previous())
        if (sibling.isElement() && sameName(sibling, node)) return false;
    return true;
}

template <class Node>
bool noNextOfType(Node const& node) {
    for (Node sibling = node.next(); sibling.valid(); sibling = sibling.next())
        if (sibling.isElement() && sameName(sibling, node)) return false;
    return true;
}

} // namespace Structural

template <class Node>
class FirstChild : public PseudoImpl<Node> {
public:
    bool match(Node const& node) const override { return !node.valid() || !node.previous().valid(); }
    std::string toString() const override { return "first-child"; }
};
template <class Node>
class LastChild : public PseudoImpl<Node> {
public:
    bool match(Node const& node) const override { return !node.valid() || !node.next().valid(); }
    std::string toString() const override { return "last-child"; }
};
template <class Node>
class OnlyChild : public PseudoImpl<Node> {
public:
    bool match(Node const& node) const override { return !node.valid() || (!node.previous().valid() && !node.next().valid()); }
    std::string toString() const override { return "only-child"; }
};
template <class Node>
class FirstOfType : public PseudoImpl<Node> {
public:
    bool match(Node const& node) const override { return !node.valid() || Structural::noPreviousOfType(node); }
    std::string toString() const override { return "first-of-type"; }
};
template <class Node>
class LastOfType : public PseudoImpl<Node> {
public:
    bool match(Node const& node) const override { return !node.valid() || Structural::noNextOfType(node); }
    std::string toString() const override { return "last-of-type"; }
};
template <class Node>
class OnlyOfType : public PseudoImpl<Node> {
public:
    bool match(Node const& node) const override {
        return !node.valid() || (Structural::noPreviousOfType(node) && Structural::noNextOfType(node));
    }
    std::string toString() const override { return "only-of-type"; }
};

// The first token after the colon chooses the implementation, and later tokens go to that object.
// Names are compared without regard to case; one that is not listed becomes a PseudoIdentifier,
// which keeps the text but matches nothing.
template <class Node>
class Pseudo : public Block {
public:
    Block* process(int token, char const* text, size_t length) override {
        if (_impl) return _impl->process(token, text, length) ? this : nullptr;
        if (token == Token::IDENT) {
            std::string name(text, length);
            if (strcasecmp(name.c_str(), "first-child") == 0)
                _impl = std::make_unique<FirstChild<Node>>();
            else if (strcasecmp(name.c_str(), "last-child") == 0)
                _impl = std::make_unique<LastChild<Node>>();
            else if (strcasecmp(name.c_str(), "only-child") == 0)
                _impl = std::make_unique<OnlyChild<Node>>();
            else if (strcasecmp(name.c_str(), "first-of-type") == 0)
                _impl = std::make_unique<FirstOfType<Node>>();
            else if (strcasecmp(name.c_str(), "last-of-type") == 0)
                _impl = std::make_unique<LastOfType<Node>>();
            else if (strcasecmp(name.c_str(), "only-of-type") == 0)
                _impl = std::make_unique<OnlyOfType<Node>>();
            else
                _impl = std::make_unique<PseudoIdentifier<Node>>(name);
            return this;
        }
        if (token == Token::FUNCTION) {
            // The last character of a function token is its opening parenthesis, so "lang(" is
            // stored as "lang". The test on length keeps length - 1 from wrapping around for an
            // empty token.
            _impl = std::make_unique<PseudoFunction<Node>>(std::string(text, length ? length - 1 : 0));
            return this;
        }
        // With two colons in a row the second is refused here, which leaves this block without an
        // implementation. SimpleSelector then opens another Pseudo for it, and the empty one keeps
        // the whole compound from matching.
        return nullptr;
    }
    std::string toString() const override { return _impl ? _impl->toString() : std::string(); }
    PseudoImpl<Node> const* implementation() const { return _impl.get(); }

private:
    std::unique_ptr<PseudoImpl<Node>> _impl;
};

// ---- attribute conditions ---------------------------------------------------------------

template <class Node>
class Attribute : public Block {
public:
    using Operator = int;
    using Value = std::string;

    Block* process(int token, char const* text, size_t length) override {
        // The ']' itself is still taken below; refusal begins with the token after it.
        if (_finished) return nullptr;
        switch (token) {
        case '=':
        case Token::INCLUDES:
        case Token::DASHMATCH:
            _operator = token;
            break;
        case ']':
            _finished = true;
            break;
        case Token::STRING:
            if (_operator) _value = String(text, length);
            break;
        case Token::IDENT:
            // The operator separates the two roles of an identifier: in [type=text] "type" arrives
            // first and goes to the name, "text" arrives after '=' and becomes the value.
            if (_operator)
                _value.assign(text, length);
            else
                _name.append(text, length);
            break;
        // Whitespace and other tokens inside the brackets are swallowed, because only ']' ends the
        // condition.
        default:
            break;
        }
        return this;
    }

    bool match(Node const& node) const {
        std::optional<std::string> actual = node.attribute(_name.c_str());
        if (!actual || actual->empty()) return false;
        switch (_operator) {
        case 0:
            return true;
        case '=':
            return *actual == _value;
        case Token::INCLUDES:
            return includesWord(*actual, _value);
        case Token::DASHMATCH:
            return dashMatch(*actual, _value);
        default:
            return false;
        }
    }

    std::string toString() const override {
        if (!_operator) return _name;
        std::string result = _name;
        result += _operator == '=' ? "=" : _operator == Token::INCLUDES ? "~=" : "|=";
        result += '"';
        // Read as unsigned char, since a negative char would be widened to an int that prints as
        // eight hex digits and overruns the escape's fixed width.
        for (unsigned char c : _value) {
            if (c >= 0x20 && c <= 0x7E) {
                result.push_back(static_cast<char>(c));
            } else {
                // Backslash, six digits and the terminator fill the eight bytes exactly; a newline
                // comes out as \00000a. Six digits is the longest escape CSS allows, so a hex
                // digit that follows in the value is not read as part of it.
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\%06x", c);
                result += escaped;
            }
        }
        result += '"';
        return result;
    }

    std::string const& name() const { return _name; }
    Operator op() const { return _operator; }
    Value const& value() const { return _value; }

private:
    Lowercase _name;
    Operator _operator = 0;
    Value _value;
    bool _finished = false;
};

// ---- compounds and selectors ------------------------------------------------------------

template <class Node>
class SimpleSelector : public Block {
public:
    Block* process(int token, char const* text, size_t length) override {
        // The open part sees the token first. If it refuses, it is closed and the same token is
        // judged afresh: in [href].b the dot ends the attribute condition and then opens a class.
        if (_current && _current->process(token, text, length)) return this;
        _current = nullptr;
        switch (token) {
        case '*':
            _name += "*";
            return this;
        case '.':
            _classes.push_back(std::make_unique<Identifier>());
            _current = _classes.back().get();
            return this;
        case ':':
            _pseudos.push_back(std::make_unique<Pseudo<Node>>());
            _current = _pseudos.back().get();
            return this;
        case '[':
            _attributes.push_back(std::make_unique<Attribute<Node>>());
            _current = _attributes.back().get();
            return this;
        case Token::IDENT:
            _name.append(text, length);
            return this;
        case Token::HASH: {
            Lowercase id;
            // The token's text begins with '#', which is not part of the id.
            id.append(text + 1, length - 1);
            _ids.push_back(id);
            return this;
        }
        case Token::S:
            // Whitespace before the compound is skipped, whitespace after it ends it. That is how
            // Selector can tell "a .b", two compounds, from "a.b", which is one.
            return empty() ? this : nullptr;
        default:
            return nullptr;
        }
    }

    bool empty() const { return _name.empty() && _classes.empty() && _ids.empty() && _attributes.empty() && _pseudos.empty(); }

    // All conditions must hold. The method is virtual so that a call through a pointer to the
    // left-hand compound also checks that compound's own combinator.
    virtual bool match(Node const& node) const {
        if (node.valid() && !node.isElement()) return false;
        char const* name = node.name();
        // An empty name, as in .note, and '*' put no condition on the name.
        if (!_name.empty() && _name != "*" && name && strcasecmp(_name.c_str(), name) != 0) return false;
        if (!_classes.empty()) {
            std::optional<std::string> classes = node.attribute("class");
            if (!classes) return false;
            for (auto const& wanted : _classes)
                if (!hasClass(*classes, *wanted)) return false;
        }
        if (!_ids.empty()) {
            std::string id = node.attribute("id").value_or("");
            for (auto const& wanted : _ids)
                if (id != wanted) return false;
        }
        for (auto const& attribute : _attributes)
            if (!attribute->match(node)) return false;
        for (auto const& pseudo : _pseudos) {
            PseudoImpl<Node> const* impl = pseudo->implementation();
            // A Pseudo that never received its name fails the compound instead of being ignored.
            if (!impl || !impl->match(node)) return false;
        }
        return true;
    }

    // Packs the counts into one number so that plain comparison ranks selectors:
    // div#a.b:first-child gives 1 + 65536 + 256 + 256 = 66049. For a NextSelector this covers its
    // own compound alone; Selector adds up the chain.
    uint32_t specificity() const {
        uint32_t result = 0;
        result += static_cast<uint32_t>(_ids.size()) * 65536u;
        result += static_cast<uint32_t>(_classes.size() + _attributes.size()) * 256u;
        for (auto const& pseudo : _pseudos)
            if (PseudoImpl<Node> const* impl = pseudo->implementation()) result += impl->specificity();
        if (!_name.empty() && _name != "*") result += 1;
        return result;
    }

    std::string toString() const override {
        // Parts are printed grouped by kind, not in source order: [x].b#c comes out as .b#c[x],
        // which has the same meaning.
        std::string result = _name;
        for (auto const& name : _classes) result += "." + name->toString();
        for (auto const& id : _ids) result += "#" + id;
        for (auto const& attribute : _attributes) result += "[" + attribute->toString() + "]";
        for (auto const& pseudo : _pseudos) result += ":" + pseudo->toString();
        return result;
    }

    std::string const& name() const { return _name; }
    std::vector<std::string> const& ids() const { return _ids; }

private:
    // words separated by spaces only; compared without regard to case
    static bool hasClass(std::string const& classes, std::string const& wanted) {
        size_t position = 0;
        while (position < classes.size()) {
            while (position < classes.size() && classes[position] == ' ') ++position;
            size_t end = classes.find(' ', position);
            if (end == std::string::npos) end = classes.size();
            // Comparing the lengths first makes "big" miss "bigger". The test end > position rules
            // out the empty word left by trailing spaces.
            if (end > position && end - position == wanted.size() &&
                strncasecmp(classes.data() + position, wanted.data(), wanted.size()) == 0)
                return true;
            position = end;
        }
        return false;
    }

    Lowercase _name;
    std::vector<std::unique_ptr<Identifier>> _classes;
    std::vector<std::string> _ids;
    std::vector<std::unique_ptr<Attribute<Node>>> _attributes;
    std::vector<std::unique_ptr<Pseudo<Node>>> _pseudos;
    // Points at the part still taking tokens, owned by one of the vectors above. Those hold
    // unique_ptrs, so their growth does not move the part.
    Block* _current = nullptr;
};

// A compound together with its link to the one on its left. Combinator 0 means descendant.
template <class Node>
class NextSelector : public SimpleSelector<Node> {
public:
    NextSelector(SimpleSelector<Node> const* previous, char combinator) : _previous(previous), _combinator(combinator) {}

    // Ancestors and siblings are searched among elements; the document node at the top
    // of the tree is never offered to the compound on the left.
    bool match(Node const& node) const override {
        // Matching runs from right to left: the node is tested against this compound before any
        // relative is looked at.
        if (!SimpleSelector<Node>::match(node)) return false;
        Node parent = node.parent();
        if (!parent.valid()) return false;
        if (_combinator == '>') return parent.isElement() && _previous->match(parent);
        if (_combinator == '+') {
            Node sibling = node.previous();
            return sibling.valid() && _previous->match(sibling);
        }
        // Each ancestor is tried, not just the nearest that fits this compound. For "section > div
        // b" in section/div/div/b the inner div fails because its parent is a div, and the outer
        // one succeeds.
        for (Node ancestor = parent; ancestor.valid() && ancestor.isElement(); ancestor = ancestor.parent())
            if (_previous->match(ancestor)) return true;
        return false;
    }

    std::string toString() const override {
        std::string result(1, _combinator ? _combinator : ' ');
        return result + SimpleSelector<Node>::toString();
    }

    char combinator() const { return _combinator; }

private:
    // Not owned: it is the head or an earlier compound of the same Selector.
    SimpleSelector<Node> const* _previous;
    char _combinator;
};

// Splits a selector into a head compound and a chain of linked ones. In "div > p {" the head takes
// div, the space closes it, '>' adds a linked compound, which skips its leading space and takes p,
// and '{' ends the selector with specificity 2.
template <class Node>
class Selector : public Block {
public:
    Selector() : _current(&_head) {}

    Block* process(int token, char const* text, size_t length) override {
        if (_current && _current->process(token, text, length)) return this;
        _current = nullptr;
        switch (token) {
        case '*':
        case '.':
        case ':':
        case '[':
        case Token::IDENT:
        case Token::HASH:
            // Reached once whitespace has closed the previous compound, so this is a descendant.
            // The token is the first piece of the new compound and has to be fed to it.
            _current = add(0);
            _current->process(token, text, length);
            return this;
        case '+':
        case '>':
            _current = add(static_cast<char>(token));
            return this;
        // Whitespace alone adds no compound, otherwise the space before '>' or '{' would create an
        // empty one.
        case Token::S:
            return this;
        default:
            // The token that ends the selector, such as ',' or '{', is what triggers this; until
            // then specificity() answers 0.
            _specificity = computeSpecificity();
            return nullptr;
        }
    }

    // Starting at the last compound is enough, since each one reaches the rest through its left
    // neighbour.
    bool match(Node const& node) const { return _next.empty() ? _head.match(node) : _next.back()->match(node); }
    uint32_t specificity() const { return _specificity; }

    std::string toString() const override {
        std::string result = _head.toString();
        for (auto const& next : _next) result += next->toString();
        return result;
    }

    SimpleSelector<Node> const& head() const { return _head; }
    std::vector<std::unique_ptr<NextSelector<Node>>> const& next() const { return _next; }

private:
    NextSelector<Node>* add(char combinator) {
        // Must be read before push_back, or the new compound would become its own left neighbour.
        SimpleSelector<Node> const* previous = _next.empty() ? &_head : _next.back().get();
        _next.push_back(std::make_unique<NextSelector<Node>>(previous, combinator));
        return _next.back().get();
    }
    uint32_t computeSpecificity() const {
        uint32_t result = _head.specificity();
        for (auto const& next : _next) result += next->specificity();
        return result;
    }

    SimpleSelector<Node> _head;
    std::vector<std::unique_ptr<NextSelector<Node>>> _next;
    // Starts out pointing into this very object, so a Selector must stay where it was built;
    // Selectors keeps each one behind a unique_ptr.
    Block* _current;
    uint32_t _specificity = 0;
};

template <class Node>
class Selectors : public Block {
public:
    Selectors() {
        _selectors.push_back(std::make_unique<Selector<Node>>());
        _current = _selectors.back().get();
    }

    Block* process(int token, char const* text, size_t length) override {
        if (!_current) return nullptr;
        if (_current->process(token, text, length)) return this;
        if (token == ',') {
            _selectors.push_back(std::make_unique<Selector<Node>>());
            _current = _selectors.back().get();
            return this;
        }
        // Refusing '{' is the signal on which Rule moves on to the declarations.
        if (token == '{') {
            _current = nullptr;
            return nullptr;
        }
        // A token that no selector can use is dropped, and the list stays open until '{'.
        return this;
    }

    std::string toString() const override {
        std::string result;
        for (size_t i = 0; i < _selectors.size(); ++i) {
            if (i) result += ',';
            result += _selectors[i]->toString();
        }
        return result;
    }

    std::vector<std::unique_ptr<Selector<Node>>> const& selectors() const { return _selectors; }

private:
    std::vector<std::unique_ptr<Selector<Node>>> _selectors;
    Selector<Node>* _current = nullptr;
};

template <class Node>
class Rule : public Block {
public:
    Rule() : _current(&_selectors) {}

    Block* process(int token, char const* text, size_t length) override {
        if (!_current) return nullptr;
        if (_current->process(token, text, length)) return this;
        // Both braces are taken by the rule itself. After '}' there is no current part, so the
        // next token is refused at the top and Stylesheet starts something new with it.
        if (_current == &_selectors && token == '{')
            _current = &_declarations;
        else if (_current == &_declarations && token == '}')
            _current = nullptr;
        return this;
    }

    std::string toString() const override { return _selectors.toString() + "{" + _declarations.toString() + "}\n"; }

    Selectors<Node> const& selectors() const { return _selectors; }
    Declarations const& declarations() const { return _declarations; }

private:
    Selectors<Node> _selectors;
    Declarations _declarations;
    Block* _current;
};

// ---- inlining ---------------------------------------------------------------------------

// Collects, for one element, the winning declaration of every property.
template <class Node>
class Element {
public:
    explicit Element(Node const& node) : _node(node) {}
    virtual ~Element() = default;

    bool add(Rule<Node> const& rule) {
        uint32_t specificity = 0;
        // The rule counts with its strongest matching selector: "p, .a" on a p with class a gives
        // 256, not 257. Selectors that could not raise the value are not matched at all.
        for (auto const& selector : rule.selectors().selectors())
            if (selector->specificity() > specificity && selector->match(_node)) specificity = selector->specificity();
        // Zero stands for no match.
        if (specificity == 0) return false;
        bool taken = false;
        for (auto const& [name, declaration] : rule.declarations().declarations()) {
            auto existing = _map.find(name);
            if (existing != _map.end() && !wins(existing->second, specificity, declaration)) continue;
            // A longhand must also beat a collected shorthand it belongs to. With margin held at
            // specificity 256, a margin-left from a rule of specificity 1 is skipped.
            if (std::optional<std::string> base = baseOf(name)) {
                auto shorthand = _map.find(*base);
                if (shorthand != _map.end() && !wins(shorthand->second, specificity, declaration)) continue;
            }
            // The declaration is not copied; the entry points to it where the rule keeps it.
            _map[name] = Entry(specificity, &declaration);
            taken = true;
        }
        return taken;
    }

    // Merges the element's own style and writes the result into its style attribute.
    void write() {
        // With nothing collected, the element's style attribute stays exactly as it was.
        if (_map.empty()) return;
        std::string own = _node.attribute("style").value_or("");
        Declarations inlined(own);
        for (auto const& [name, declaration] : inlined.declarations()) {
            if (declaration.value().empty()) continue;
            auto existing = _map.find(name);
            // An !important entry in the map stays ahead of the element's own declaration.
            if (existing != _map.end() && existing->second.second->important()) continue;
            // The element's own margin or padding also removes the collected longhands. The map
            // sorts margin before margin-left, so a leftover margin-left would be written later
            // and override it.
            if (name == "padding" || name == "margin") {
                for (auto it = _map.begin(); it != _map.end();) {
                    std::optional<std::string> base = baseOf(it->first);
                    if (it->first == name || (base && *base == name))
                        it = _map.erase(it);
                    else
                        ++it;
                }
            }
            // The 0 is just a filler: write() does not compare specificities.
            _map[name] = Entry(0, &declaration);
        }
        std::string style;
        // Entries come out sorted by property name, which puts a shorthand such as margin ahead of
        // margin-left and lets the longhand refine it.
        for (auto const& [name, entry] : _map) {
            style += name;
            style += ':';
            style += entry.second->value();
            if (entry.second->important()) style += "!important";
            style += ';';
        }
        _node.attribute("style", style.c_str());
        // Some entries point into the local declarations parsed from the own style, so they must
        // not outlive this call.
        _map.clear();
    }

private:
    using Entry = std::pair<uint32_t, Declaration const*>;

    // whether a new declaration replaces the entry
    static bool wins(Entry const& old, uint32_t specificity, Declaration const& declaration) {
        // Importance is compared before specificity, and a tie goes to the newcomer, so later
        // rules win. Against an old normal entry of 257, a normal 256 loses, a normal 257 wins,
        // and an !important one wins even at 1.
        bool oldImportant = old.second->important();
        if (oldImportant && !declaration.important()) return false;
        if (oldImportant == declaration.important() && specificity < old.first) return false;
        return true;
    }

    // Turns the runtime_error that Base throws for a name into an empty result, so callers can
    // simply test for a shorthand.
    static std::optional<std::string> baseOf(std::string const& name) {
        try {
            return std::string(Base(name));
        } catch (std::runtime_error const&) {
            return std::nullopt;
        }
    }

    Node _node;
    std::map<std::string, Entry> _map;
};

template <class Document, class Node>
class Stylesheet : public Block {
public:
    Stylesheet() = default;
    Stylesheet(Stylesheet const&) = delete;
    Stylesheet& operator=(Stylesheet const&) = delete;

    Block* process(int token, char const* text, size_t length) override {
        // A finished rule keeps refusing tokens, so the pointer can stay set until the next block
        // replaces it.
        if (_current && _current->process(token, text, length)) return this;
        switch (token) {
        case '@':
        case Token::PAGE_SYM:
        case Token::MEDIA_SYM:
        case Token::ATKEYWORD:
            _atBlocks.push_back(std::make_unique<AtBlock>(text, length));
            _current = _atBlocks.back().get();
            break;
        // Dropped between blocks, because the default branch would otherwise open a rule for them.
        case Token::S:
        case Token::CDO:
        case Token::CDC:
        case Token::CHARSET_SYM:
            break;
        case Token::IMPORT_SYM:
            // An import is recorded only while no rule or at-block has been seen.
            if (_rules.empty() && _atBlocks.empty()) {
                _imports.push_back(std::make_unique<Import>());
                _current = _imports.back().get();
            }
            break;
        default:
            _rules.push_back(std::make_unique<Rule<Node>>());
            _current = _rules.back().get();
            // The token that opens a rule is already part of its first selector and has to be
            // passed on.
            _current->process(token, text, length);
            break;
        }
        return this;
    }

    // Each kind has its own list, so the output is grouped: imports, then rules, then at-blocks,
    // whatever their order in the source.
    std::string toString() const override {
        std::string result;
        for (auto const& import : _imports) result += import->toString();
        for (auto const& rule : _rules) result += rule->toString();
        for (auto const& block : _atBlocks) result += block->toString();
        return result;
    }

    // Writes the stylesheet into the style attributes of every element of the document;
    // answers whether any declaration was applied. Imports and at-rules are not applied.
    bool inlinize(Document& document) const {
        bool applied = false;
        document.traverse([&](Node& node) {
            if (!node.isElement()) return true;
            // A std::bad_cast gives up on the current element only; the callback still answers
            // true and the traversal goes on.
            try {
                Element<Node> element(node);
                // Rules are offered in source order, which the tie rule in wins() relies on.
                for (auto const& rule : _rules)
                    if (element.add(*rule)) applied = true;
                element.write();
            } catch (std::bad_cast const&) {
            }
            return true;
        });
        return applied;
    }

    std::vector<std::unique_ptr<Rule<Node>>> const& rules() const { return _rules; }
    std::vector<std::unique_ptr<AtBlock>> const& atBlocks() const { return _atBlocks; }

private:
    std::vector<std::unique_ptr<Import>> _imports;
    std::vector<std::unique_ptr<Rule<Node>>> _rules;
    std::vector<std::unique_ptr<AtBlock>> _atBlocks;
    Block* _current = nullptr;
};

} // namespace Tavolen::CSS
