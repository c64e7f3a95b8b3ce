/*
 * Keeps the variables and modifiers of a template run and answers lookups by name. Names map to
 * plain pointers, while ownership sits apart in a list of shared pointers, so binding a name anew
 * leaves the earlier value alive. Modifiers are looked up in the set's own table first and then in
 * two static tables that all sets share.
 */
#include "template/data.h"
#include "base/logging/global.h"
#include "template/crypto.h"
#include "template/modifiers.h"

namespace Quillet {

namespace Internal {

// With caching the first conversion stores the result and later ones copy it. A callback that
// throws stores nothing, so the next conversion calls it again.
VariantValue CallbackValue::result() const {
    if (!cache_) return callback_();
    if (!cached_) cached_ = std::make_unique<VariantValue>(callback_());
    return *cached_;
}

// Used as a key, the computed value counts as a position; a negative number becomes a very large
// one through the cast.
VariantValue CallbackValue::lookupIn(Value const& container) const {
    return container.member(static_cast<size_t>(toInteger()));
}

} // namespace Internal

Data::Data() : Data(Internal::OpenSSL::instance()) {}

namespace {

using Modifiers = std::map<std::string_view, Modifier*, std::less<>>;

// The modifiers every data set knows, shared by all (a set is made for every
// template run, and filling a map of them each time cost some forty allocations).
Modifiers const& builtIn() {
    // The keys are views of string literals, which live as long as the process.
    static Modifiers const table = {
        {"toupper", &Quillet::toupper}, {"upper", &Quillet::toupper}, {"tolower", &Quillet::tolower},
        {"capitalize", &capitalize}, {"lower", &Quillet::tolower}, {"cat", &cat}, {"count_words", &count_words},
        {"count_characters", &count_characters}, {"count_paragraphs", &count_paragraphs}, {"default", &_default},
        {"escape", &escape}, {"indent", &indent}, {"replace", &replace}, {"nl2br", &nl2br}, {"spacify", &spacify},
        {"truncate", &truncate}, {"count", &count}, {"strlen", &Quillet::strlen}, {"empty", &empty},
        {"ucfirst", &ucfirst}, {"trim", &trim}, {"regex_replace", &regex_replace}, {"substr", &substr},
        {"strstr", &Quillet::strstr}, {"strpos", &strpos}, {"number_format", &number_format},
        {"date_format", &date_format}, {"urlencode", &urlencode}, {"urldecode", &urldecode},
        {"range", &range_modifier}};
    return table;
}

// the ones that need the TLS library
Modifiers const& withCrypto() {
    static Modifiers const table = {{"md5", &md5},
                                    {"sha1", &sha1},
                                    {"sha256", &sha256},
                                    {"sha512", &sha512},
                                    {"base64_encode", &base64_encode},
                                    {"base64_decode", &base64_decode}};
    return table;
}

Modifier* find(Modifiers const& table, std::string_view name) {
    auto found = table.find(name);
    return found == table.end() ? nullptr : found->second;
}

} // namespace

Data::Data(Internal::OpenSSL const& crypto) {
    crypto.warnIfNotLoaded();
    // The state is noted once per set, so later modifier lookups need only the flag and not the
    // binding.
    crypto_ = crypto.loaded();
    variables_["smarty"] = &special_;
}

// The copy shares the managed values, the cached result of a callback included. Values bound by
// assignValue still belong to the caller, and special_ starts afresh.
Data::Data(Data const& other)
    : variables_(other.variables_), managed_(other.managed_), modifiers_(other.modifiers_),
      builtIns_(other.builtIns_), crypto_(other.crypto_) {
    // The copied map still points at the other set's special_, which may go before this set does.
    variables_["smarty"] = &special_;
}

Data::Data(Data&& other)
    : variables_(std::move(other.variables_)),
      managed_(std::move(other.managed_)),
      modifiers_(std::move(other.modifiers_)),
      builtIns_(other.builtIns_),
      crypto_(other.crypto_) {
    // what is moved from knows nothing, the shared modifiers included
    other.builtIns_ = false;
    other.crypto_ = false;
    // A moved-from container need not be empty, and pointers left here would refer to values this
    // set now owns.
    other.variables_.clear();
    other.managed_.clear();
    other.modifiers_.clear();
    variables_["smarty"] = &special_;
}

Data::~Data() {
    modifiers_.clear();
    managed_.clear();
    variables_.clear();
}

// Null comes back both for an unknown name and for a name bound to null; the name needs no
// terminating zero.
Value const* Data::value(char const* name, size_t size) const {
    auto found = variables_.find(std::string_view(name, size));
    return found == variables_.end() ? nullptr : found->second;
}

Modifier* Data::modifier(char const* name, size_t size) const {
    std::string_view const key(name, size);
    // one of this set's own first: it may replace a built-in one, or hide it (null)
    auto found = modifiers_.find(key);
    // A null entry is returned as it is, without a look at the shared tables; that is how a set
    // hides a built-in modifier.
    if (found != modifiers_.end()) return found->second;
    Modifier* shared = builtIns_ ? find(builtIn(), key) : nullptr;
    return shared || !crypto_ ? shared : find(withCrypto(), key);
}

// Compares addresses, not contents, and walks through all variables.
bool Data::contains(Value const* value) const {
    for (auto const& [name, bound] : variables_)
        if (bound == value) return true;
    return false;
}

void Data::bind(std::string const& name, Value const* value) { variables_[name] = value; }

Data& Data::assign(std::string const& name, VariantValue const& value) {
    return assignManaged(name, std::shared_ptr<Value>(std::make_shared<VariantValue>(value)));
}

Data& Data::assign(std::string const& name, VariantValue&& value) {
    return assignManaged(name, std::shared_ptr<Value>(std::make_shared<VariantValue>(std::move(value))));
}

Data& Data::assignManaged(std::string const& name, Value* value) {
    if (!value) return *this;
    // when the shared pointer cannot be made it deletes the value itself
    return assignManaged(name, std::shared_ptr<Value>(value));
}

Data& Data::assignManaged(std::string const& name, std::shared_ptr<Value> const& value) {
    if (!value) return *this;
    // Ownership is taken before the name is bound, so the map never points at a value that nobody
    // holds.
    managed_.push_back(value);
    try {
        bind(name, value.get());
    } catch (...) {
        // Binding can fail when the map needs memory for a new name; the entry just added is then
        // the last one and is dropped again.
        managed_.pop_back();
        throw;
    }
    return *this;
}

Data& Data::assignValue(std::string const& name, Value const* value) {
    bind(name, value);
    return *this;
}

Data& Data::callback(std::string const& name, std::function<VariantValue()> const& function, bool cache) {
    return assignManaged(name, std::shared_ptr<Value>(std::make_shared<Internal::CallbackValue>(function, cache)));
}

Data& Data::modifier(std::string const& name, Modifier* modifier) {
    modifiers_[name] = modifier;
    return *this;
}

} // namespace Quillet
