/*
 * Reads, edits and writes a message header. A Line is a view: its key and value point into text
 * owned elsewhere, and for changed or added lines Header::store() keeps that text. An edit encodes
 * the new value to a complete line in memory, stores it and parses it again as a Line. Writing
 * copies a line as it stands when the receiver's capabilities allow it, and otherwise writes the
 * value by field name: through a typed field, folded anew or as encoded words. A value that does
 * not parse is still written, as plain text.
 */
#include "mime/header.h"
#include <algorithm>
#include <cctype>
#include <cstring>
#include <numeric>
#include <strings.h>
#include "mime/address.h"
#include "mime/arcfields.h"
#include "mime/authresults.h"
#include "mime/fields.h"
#include "mime/filter/headerwords.h"
#include "mime/filter/sinks.h"
#include "mime/filter/text.h"
#include "mime/scan.h"
#include "mime/signature.h"
#include "mime/values.h"

namespace Tavolen::Mime {

namespace {

// an ARC-Authentication-Results value: the instance prefix, then the results (strict)
ArcAuthenticationResults arcResults(char const* data, std::size_t size) {
    ArcAuthenticationInstance prefix(data, size);
    AuthenticationResults results(data + prefix.consumed(), size - prefix.consumed(), true);
    return ArcAuthenticationResults(prefix.instance(), results);
}

inline bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool sameName(char const* a, std::size_t alength, char const* b, std::size_t blength) {
    return alength == blength && strncasecmp(a, b, alength) == 0;
}

bool startsWithX(Key const& key) {
    return key.size() >= 2 && (key.data()[0] == 'x' || key.data()[0] == 'X') && key.data()[1] == '-';
}

// the identifier of a Content-ID value, or "Invalid content-id: "
// the length of the longest run of bytes without white space
std::size_t longestWord(char const* data, std::size_t size) {
    std::size_t longest = 0, run = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // White space sets the run back to 0: "ab cdef g" gives 4.
        run = isSpace(data[i]) ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

std::string identifier(Value const& value) {
    return ContentID(value.data(), value.size()).value();
}

} // namespace

// size_ includes the line feed, or is the whole length when there is none. "\r\n" gives 2; a
// length of 0 skips memchr() and gives 0.
EmptyLine::EmptyLine(char const* position, std::size_t length) : std::runtime_error("Empty line"), position_(position) {
    auto const* lf = length ? static_cast<char const*>(std::memchr(position, '\n', length)) : nullptr;
    size_ = lf ? std::size_t(lf - position) + 1 : length;
}

std::string const& empty_string() {
    static std::string const empty;
    return empty;
}

// One object for the whole program: Header::get() returns it for a missing field and contains()
// recognises it by its address, so a copy would not do.
Value const& empty_value() {
    static Value const empty(empty_string().data(), 0);
    return empty;
}

bool IString::operator==(char const* text) const {
    return text && equals(text, std::strlen(text));
}

bool IString::equals(char const* data, std::size_t size) const {
    return sameName(data_, size_, data, size);
}

bool Key::matches(std::initializer_list<char const*> const& names) const {
    for (char const* name : names)
        if (*this == name) return true;
    return false;
}

bool Key::containsTargets() const {
    return matches({"to", "cc", "bcc", "reply-to", "resent-to", "resent-cc", "resent-bcc", "resent-reply-to"});
}

// Empty lines are tested first, so that they are not reported as lines without a colon. For
// "Subject : Hi" the name is 7 bytes long and consumed_ is 10, the offset of the "H".
Line::ExtKey::ExtKey(char const* data, std::size_t size) : Key(data, 0) {
    if (size == 0) throw EmptyLine(data, 0);
    if (data[0] == '\n') throw EmptyLine(data, 1);
    if (size >= 2 && data[0] == '\r' && data[1] == '\n') throw EmptyLine(data, 2);
    // the name: every byte up to the colon but blanks and line ends; blanks may stand
    // between the name and its colon (the obsolete syntax, still written by some mailers)
    std::size_t i = 0;
    while (i < size && data[i] != ':' && !isSpace(data[i])) ++i;
    std::size_t name = i;
    if (name > 0)
        while (i < size && (data[i] == ' ' || data[i] == '\t')) ++i;
    if (i < size && data[i] == ':') {
        size_ = name;
        std::size_t j = i + 1;
        while (j < size && (data[j] == ' ' || data[j] == '\t')) ++j;
        consumed_ = j;
        return;
    }
    // With a line feed, the error carries the count of bytes up to and including it; without one,
    // the whole size.
    auto const* lf = static_cast<char const*>(std::memchr(data + i, '\n', size - i));
    if (!lf) throw ParseError("Key cannot be retrieved (no colon)", size);
    throw ParseError("Missing colon", std::size_t(lf - data) + 1);
}

Line::ExtKey::ExtKey(char const* text) : ExtKey(text ? text : "", text ? std::strlen(text) : 0) {}

// end follows the last byte that is no white space, while i runs on to the end of the line. A line
// feed with a blank or tab behind it is a fold and does not end the value. "Hi\r\n there\r\nTo: x"
// gives a value of 10 bytes, fold included, and a consumed_ of 12.
Line::ExtValue::ExtValue(Key const& key, char const* data, std::size_t size) : key_(&key) {
    std::size_t i = 0;
    while (i < size && (data[i] == ' ' || data[i] == '\t')) ++i;
    std::size_t start = i, end = i;
    while (i < size) {
        char c = data[i++];
        if (!isSpace(c)) end = i;
        if (c == '\n' && (i >= size || (data[i] != ' ' && data[i] != '\t'))) break;
    }
    data_ = data + start;
    size_ = end - start;
    consumed_ = i;
}

Line::ExtValue::ExtValue(Key const& key, char const* text) : ExtValue(key, text, std::strlen(text)) {}

// size_ is 0 until key and value are parsed, since only their consumed counts tell where the line
// stops. The key has to be built before the value, which starts behind it and keeps its address.
Line::Line(char const* data, std::size_t size)
    : String(data, 0), key_(data, size), value_(key_, data + key_.consumed(), size - key_.consumed()) {
    size_ = key_.consumed() + value_.consumed();
}

Line::Line(char const* text) : Line(text, std::strlen(text)) {}

Line::Line(Line const& other) : String(other), Encodable(other), key_(other.key_), value_(other.value_) {
    // The copied value still points to the key of the other line, which may be gone once a vector
    // of lines has grown; it must name the key beside it.
    value_.key_ = &key_;
}

Line& Line::operator=(Line const& other) {
    String::operator=(other);
    key_ = other.key_;
    value_ = other.value_;
    value_.key_ = &key_;
    return *this;
}

// The text is parsed before the assignment, so one that throws leaves the line as it was. The line
// points into the text, which must outlive it.
void Line::set(char const* text) {
    *this = Line(text);
}

// Parses the value with the type that belongs to the name and drops the result: an exception means
// invalid. A name without a branch here is valid with whatever value it has.
bool Line::valid() const {
    try {
        Value const& value = value_;
        if (key_ == "content-id") identifier(value);
        else if (key_ == "content-type") ContentType(value.data(), value.size(), true);
        else if (key_ == "content-disposition") ContentDisposition(value.data(), value.size());
        else if (key_ == "content-transfer-encoding") ContentTransferEncoding::parse(value.data(), value.size());
        else if (key_.matches({"from", "resent-from"})) Mailboxes(value.data(), value.size(), true);
        else if (key_ == "sender") Mailbox(value.data(), value.size(), true);
        else if (key_.containsTargets()) Targets(value.data(), value.size(), true);
        else if (key_ == "dkim-signature") DkimSignature(value.data(), value.size(), true, false);
        else if (key_ == "authentication-results") AuthenticationResults(value.data(), value.size(), true);
        else if (key_ == "arc-authentication-results") arcResults(value.data(), value.size());
        else if (key_ == "arc-seal") ArcSealSignature(value.data(), value.size(), true);
        else if (key_ == "arc-message-signature") ArcMessageSignature(value.data(), value.size(), true);
        return true;
    } catch (...) {
        return false;
    }
}

// An ASCII value needs a character limit no lower than the standard one; a value with 8-bit bytes
// needs a hop that takes them and a byte limit no lower than the standard one. longLine() is asked
// only when the whole line exceeds the byte limit, since a shorter line cannot hold a longer
// piece.
bool Line::unchanged(Capabilities const& capabilities) const {
    bool ascii = !hasEightBit(value_.data(), value_.size());
    auto const& standard = Capabilities::standard().linelimit();
    bool fits = (ascii && capabilities.linelimit().characters >= standard.characters) ||
                (!ascii && capabilities.eightbit() && capabilities.linelimit().bytes >= standard.bytes);
    // a line longer than the hop takes is folded (or encoded) again
    if (fits && size_ > capabilities.linelimit().bytes) fits = !longLine(data_, size_, capabilities.linelimit().bytes);
    return fits;
}

std::size_t Line::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    if (unchanged(capabilities)) {
        Filter::NewlineConverter crlf(result, "\r\n", 2, 0);
        return crlf.process(data_, size_, persistent);
    }
    // The tracker counts the name and the colon as well, so the value's encoder knows how much of
    // the first line is used.
    Filter::LineTracker tracker(result);
    std::size_t total = 0;
    // A parsed key has consumed the colon and the blanks behind it, which are written as they
    // stood. With a count of 0 the name stands alone and gets its ": " here.
    if (key_.consumed() > 0) total += tracker.process(key_.data(), key_.consumed(), persistent);
    else {
        total += tracker.process(key_.data(), key_.size(), persistent);
        total += tracker.process(": ", 2, true);
    }
    total += encodeValue(&tracker, capabilities, persistent);
    result->append("\r\n", 2, true);
    return total;
}

// Three local functions do the untyped work: words decodes the value and encodes it again,
// unchanged copies it with CR LF line ends, refold breaks it at white space. The field name
// decides which one is used, or whether a typed field writes the value. When parsing fails,
// address fields are refolded and the other typed fields copied.
std::size_t Line::encodeValue(Filter::LineLength* out, Capabilities const& capabilities, bool persistent) const {
    Value const& value = value_;
    auto words = [&] {
        std::size_t total = 0;
        {
            // The decoder turns encoded words already in the value into UTF-8, so they are not
            // encoded twice. It writes into the encoder and must be destroyed before it; the
            // scopes see to that, and both are finished before the count is returned.
            Filter::MimeHeaderEncode encoder(out->size().characters, capabilities.linelimit().characters,
                                             Filter::MimeHeaderEncoding::Text, out);
            {
                Filter::MimeHeaderDecode decoder("utf-8", &encoder);
                total += decoder.process(value.data(), value.size(), persistent);
            }
        }
        return total;
    };
    auto unchanged = [&] {
        // 8-bit text never goes raw to a 7-bit hop
        if (!capabilities.eightbit() && hasEightBit(value.data(), value.size())) return words();
        Filter::NewlineConverter crlf(out, "\r\n", 2, 0);
        return crlf.process(value.data(), value.size(), persistent);
    };
    auto refold = [&] {
        // 8-bit text for a 7-bit hop, and a word that no fold could bring under the hop's
        // limit, become encoded words
        if (!capabilities.eightbit() && hasEightBit(value.data(), value.size())) return words();
        // One byte is added for the blank of the fold. With a limit of 100 bytes, a word of 98 can
        // stand on a folded line, while one of 99 becomes encoded words.
        if (longestWord(value.data(), value.size()) + 1 >= capabilities.linelimit().bytes) return words();
        Filter::WordWrap wrap(capabilities, out);
        std::size_t total = wrap.process(value.data(), value.size(), persistent);
        // flush() writes the last word and returns its count; the destructor would write it too,
        // but the count would be lost.
        return total + wrap.flush();
    };
    if (key_ == "content-id") {
        try {
            // Nothing is written before the identifier is known, so the catch block can still
            // write the whole value.
            std::string id = identifier(value);
            Filter::WordWrap wrap(capabilities, out);
            std::size_t total = wrap.process(id.data(), id.size(), false);
            return total + wrap.flush();
        } catch (...) {
            return unchanged();
        }
    }
    if (key_.matches({"content-type", "content-disposition", "content-transfer-encoding"})) {
        // a value that does not parse is written as it stood
        try {
            if (key_ == "content-type") {
                ContentType field(value.data(), value.size(), true);
                return field.encode(out, capabilities, false);
            }
            if (key_ == "content-disposition") {
                ContentDisposition field(value.data(), value.size());
                return field.encode(out, capabilities, false);
            }
            ContentTransferEncoding field(ContentTransferEncoding::parse(value.data(), value.size()));
            return field.encode(out, capabilities, false);
        } catch (...) {
            return unchanged();
        }
    }
    if (key_ == "sender" || key_.matches({"from", "resent-from"}) || key_.containsTargets()) {
        // Only the parsing stands inside the try block. An exception from the writing goes to the
        // caller, as part of the value may be out by then.
        std::unique_ptr<HeaderField> field;
        try {
            if (key_ == "sender") field = std::make_unique<Mailbox>(value.data(), value.size(), true);
            else if (key_.containsTargets()) field = std::make_unique<Targets>(value.data(), value.size(), true);
            else field = std::make_unique<Mailboxes>(value.data(), value.size(), true);
        } catch (...) {
            return refold();
        }
        Filter::WordWrap wrap(capabilities, out);
        std::size_t total = field->encode(&wrap, capabilities, false);
        return total + wrap.flush();
    }
    if (key_ == "dkim-signature") {
        try {
            DkimSignature field(value.data(), value.size(), true, false);
            return field.encode(out, capabilities, false);
        } catch (...) {
            return unchanged();
        }
    }
    if (key_ == "authentication-results") {
        try {
            AuthenticationResults field(value.data(), value.size(), true);
            return field.encode(out, capabilities, false);
        } catch (...) {
            return unchanged();
        }
    }
    if (key_.matches({"arc-seal", "arc-message-signature", "arc-authentication-results"})) {
        try {
            if (key_ == "arc-seal") return ArcSealSignature(value.data(), value.size(), true).encode(out, capabilities, false);
            if (key_ == "arc-message-signature")
                return ArcMessageSignature(value.data(), value.size(), true).encode(out, capabilities, false);
            return arcResults(value.data(), value.size()).encode(out, capabilities, false);
        } catch (...) {
            return unchanged();
        }
    }
    // Subject and the X- fields are treated as free text; whatever is left is folded, unless
    // refold finds a reason for encoded words.
    if (key_ == "subject" || startsWithX(key_)) return words();
    return refold();
}

bool HeaderIterator::valid() const {
    return header_ && index_ < header_->size();
}

Line const& HeaderIterator::operator*() const {
    return (*header_)[index_];
}

// With a filter, runs on to the next line of that name or to the end. valid() comes first in the
// loop, so no line past the end is read.
HeaderIterator& HeaderIterator::operator++() {
    ++index_;
    if (filter_.size())
        while (valid() && !(**this).key().equals(filter_)) ++index_;
    return *this;
}

HeaderIterator HeaderIterator::operator++(int) {
    HeaderIterator before = *this;
    if (valid()) ++*this;
    return before;
}

// Iterators past the end are equal whatever their index. The headers are not compared, so both
// iterators should belong to the same one.
bool HeaderIterator::operator==(HeaderIterator const& other) const {
    return index_ == other.index_ || (!valid() && !other.valid());
}

std::size_t HeaderIterator::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    return (**this).encode(result, capabilities, persistent);
}

bool ReverseHeaderIterator::valid() const {
    return header_ && index_ < header_->size();
}

Line const& ReverseHeaderIterator::line() const {
    // index_ counts from the back: with 5 lines, 0 gives lines_[4] and 1 gives lines_[3]. The
    // iterator must be valid, or the subtraction wraps around.
    return (*header_)[header_->size() - 1 - index_];
}

ReverseHeaderIterator& ReverseHeaderIterator::operator++() {
    ++index_;
    if (filter_.size())
        while (valid() && !line().key().equals(filter_)) ++index_;
    return *this;
}

ReverseHeaderIterator ReverseHeaderIterator::operator++(int) {
    ReverseHeaderIterator before = *this;
    if (valid()) ++*this;
    return before;
}

bool ReverseHeaderIterator::operator==(ReverseHeaderIterator const& other) const {
    return index_ == other.index_ || (!valid() && !other.valid());
}

std::size_t ReverseHeaderIterator::encode(Filter::Result* result, Capabilities const& capabilities,
                                          bool persistent) const {
    return line().encode(result, capabilities, persistent);
}

// The first line of that name wins. The reference points into lines_, so a later change to the
// header can invalidate it.
Value const& Header::get(char const* name) const {
    for (auto const& line : lines_)
        if (line.key() == name) return line.value();
    return empty_value();
}

// A field that is present with an empty value counts as contained, since the address is compared
// and not the text.
bool Header::contains(char const* name) const {
    return &get(name) != &empty_value();
}

bool Header::contains(String const& name) const {
    for (auto const& line : lines_)
        if (line.key().equals(name)) return true;
    return false;
}

bool Header::contains(Key const& key, Value const& value) const {
    for (auto const& line : lines_)
        if (line.key().equals(key) && line.value().equals(value)) return true;
    return false;
}

std::vector<Value> Header::all(char const* name) const {
    return all(String(name, std::strlen(name)));
}

std::vector<Value> Header::all(String const& name) const {
    std::vector<Value> values;
    for (auto const& line : lines_)
        if (line.key().equals(name)) values.push_back(line.value());
    return values;
}

HeaderIterator Header::find(char const* name) const {
    return find(String(name, std::strlen(name)));
}

// The iterator takes the name along as its filter, so ++ goes from match to match.
HeaderIterator Header::find(String const& name) const {
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].key().equals(name)) return HeaderIterator(this, i, name);
    return end();
}

ReverseHeaderIterator Header::rfind(char const* name) const {
    return rfind(String(name, std::strlen(name)));
}

ReverseHeaderIterator Header::rfind(String const& name) const {
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[lines_.size() - 1 - i].key().equals(name)) return ReverseHeaderIterator(this, i, name);
    return rend();
}

// Order and number do not matter: two equal lines in other are both covered by one line here, and
// an empty other is covered by any header.
bool Header::covers(Header const& other) const {
    for (auto const& line : other.lines_)
        if (!contains(line.key(), line.value())) return false;
    return true;
}

bool Header::valid() const {
    for (auto const& line : lines_)
        if (!line.valid()) return false;
    return true;
}

bool Header::sevenbit() const {
    for (auto const& line : lines_) {
        Value const& value = line.value();
        for (std::size_t i = 0; i < value.size(); ++i)
            if (static_cast<unsigned char>(value.data()[i]) >= 0x80) return false;
    }
    return true;
}

bool Header::unchanged(Capabilities const& capabilities) const {
    for (auto const& line : lines_)
        if (!line.unchanged(capabilities)) return false;
    return true;
}

bool Header::multipart() const {
    try {
        Value const& value = get("content-type");
        if (value.size() == 0) return false;
        return ContentType(value.data(), value.size(), true).multipart();
    } catch (...) {
        return false;
    }
}

// The default is the opposite of multipart(): a missing, empty or unreadable Content-Type counts
// as text, since MIME assumes text/plain when none is given.
bool Header::text() const {
    try {
        Value const& value = get("content-type");
        if (value.size() == 0) return true;
        return ContentType(value.data(), value.size(), false).type().main("text");
    } catch (...) {
        return true;
    }
}

// Each string sits behind a shared pointer, so the returned address holds when store_ grows. Lines
// point into these strings, and a replaced line leaves its old text in store_.
char const* Header::store(std::string text) {
    store_.push_back(std::make_shared<std::string>(std::move(text)));
    return store_.back()->c_str();
}

char const* Header::preserve(char const* text) {
    return store(text);
}

// Builds the whole line in memory. WordWrap joins the colon to the held name, and the blank behind
// it ends that word; the encoder then writes a blank or a fold of its own before the first word of
// the value.
char const* Header::encode(Key const& key, HeaderField const& field) {
    Filter::Memory memory;
    {
        Filter::WordWrap wrap(Capabilities::standard(), static_cast<Filter::Result*>(&memory));
        wrap.process(key.data(), key.size(), true);
        wrap.process(": ", 2, true);
        auto const& capabilities =
            field.encodable(Capabilities::standard()) ? Capabilities::standard() : Capabilities::utf8();
        field.encode(&wrap, capabilities, true);
        wrap.flush();
    }
    // The line end comes after the block, when wrap has written its held word; passed through wrap
    // it would be dropped as white space.
    memory.append("\r\n", 2, true);
    return store(memory.buffer());
}

char const* Header::encode(Key const& key, Value const& value) {
    Filter::Memory memory;
    {
        Filter::NewlineConverter crlf(&memory, "\r\n", 2, 0);
        Filter::WordWrap wrap(Capabilities::standard(), static_cast<Filter::Result*>(&crlf));
        wrap.process(key.data(), key.size(), true);
        wrap.process(": ", 2, true);
        if (key == "subject" || startsWithX(key)) {
            // The name and its colon are on the line by now, so for "Subject" the encoder starts
            // at 8 of 78 characters.
            Filter::MimeHeaderEncode encoder(wrap.size().characters, 78, Filter::MimeHeaderEncoding::Text, &wrap);
            Filter::MimeHeaderDecode decoder("utf-8", &encoder);
            decoder.process(value.data(), value.size(), true);
        } else {
            wrap.process(value.data(), value.size(), true);
        }
        wrap.flush();
    }
    memory.append("\r\n", 2, true);
    return store(memory.buffer());
}

// The first line of that name is replaced in its place and further ones are removed; when there is
// none, the field is appended.
Header& Header::set(char const* name, HeaderField const& field) {
    std::size_t length = std::strlen(name);
    auto first = std::find_if(lines_.begin(), lines_.end(),
                              [&](Line const& line) { return line.key().equals(name, length); });
    if (first == lines_.end()) return append(name, field);
    std::size_t index = std::size_t(first - lines_.begin());
    // Encoding comes before any change, so an exception here leaves the lines as they were.
    char const* text = encode(Key(name, length), field);
    for (std::size_t i = lines_.size(); i-- > index + 1;)
        if (lines_[i].key().equals(name, length)) lines_.erase(lines_.begin() + std::ptrdiff_t(i));
    lines_[index].set(text);
    return *this;
}

Header& Header::set(DateTime const& field) {
    return set("Date", field);
}
Header& Header::set(ContentID const& field) {
    return set("Content-ID", field);
}
Header& Header::set(ContentType const& field) {
    return set("Content-Type", field);
}
Header& Header::set(ContentDisposition const& field) {
    return set("Content-Disposition", field);
}
Header& Header::set(ContentTransferEncoding const& field) {
    return set("Content-Transfer-Encoding", field);
}

Header& Header::set(HeaderIterator const& it, HeaderField const& field) {
    if (!it.valid()) return *this;
    // The line's own spelling of the name is kept. encode() copies it into new text before the
    // line is replaced.
    Key const& key = lines_[it.index()].key();
    char const* text = encode(key, field);
    lines_[it.index()].set(text);
    return *this;
}

Header& Header::append(char const* name, HeaderField const& field) {
    char const* text = encode(Key(name, std::strlen(name)), field);
    lines_.emplace_back(text);
    return *this;
}

Header& Header::prepend(char const* name, HeaderField const& field) {
    char const* text = encode(Key(name, std::strlen(name)), field);
    lines_.insert(lines_.begin(), Line(text));
    return *this;
}

// Tries to store text as the typed field that belongs to name and tells whether it did. False
// means a name without a type here or a text that threw; the callers then store the text as a
// plain value.
bool Header::dispatch(Place place, char const* name, HeaderIterator const* it, char const* text) {
    Key key(name, std::strlen(name));
    std::size_t size = std::strlen(text);
    // An iterator outranks place: its line is replaced. These calls reach the HeaderField
    // overloads, which do not come back to dispatch().
    auto apply = [&](HeaderField const& field, bool typed) {
        if (it) set(*it, field);
        else if (place == Place::Append) append(name, field);
        else if (place == Place::Prepend) prepend(name, field);
        else if (!typed) set(name, field);
    };
    try {
        if (key == "content-id") {
            ContentID field(text, size);
            // This overload brings its own spelling of the name, so "content-id" from the caller
            // is written as "Content-ID".
            if (place == Place::Set && !it) set(field);
            else apply(field, false);
        } else if (key == "content-type") {
            ContentType field(text, size, true);
            if (place == Place::Set && !it) set(field);
            else apply(field, false);
        } else if (key == "content-disposition") {
            ContentDisposition field(text, size);
            if (place == Place::Set && !it) set(field);
            else apply(field, false);
        } else if (key == "content-transfer-encoding") {
            ContentTransferEncoding field(ContentTransferEncoding::parse(text, size));
            if (place == Place::Set && !it) set(field);
            else apply(field, false);
        } else if (key.matches({"from", "resent-from"})) {
            apply(Mailboxes(text, size, true), false);
        } else if (key.containsTargets()) {
            apply(Targets(text, size, true), false);
        } else if (key == "sender") {
            apply(Mailbox(text, size, true), false);
        } else if (key == "dkim-signature") {
            apply(DkimSignature(text, size, true, false), false);
        } else if (key == "authentication-results") {
            apply(AuthenticationResults(text, size, true), false);
        } else if (key == "arc-authentication-results") {
            ArcAuthenticationResults field = arcResults(text, size);
            apply(static_cast<AuthenticationResults const&>(field), false);
        } else if (key == "arc-seal") {
            apply(ArcSealSignature(text, size, true), false);
        } else if (key == "arc-message-signature") {
            apply(ArcMessageSignature(text, size, true), false);
        } else {
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

Header& Header::set(char const* name, char const* text) {
    // Null or empty arguments change nothing, so an empty text does not remove a field; remove()
    // does that.
    if (!name || !*name || !text || !*text) return *this;
    if (dispatch(Place::Set, name, nullptr, text)) return *this;
    std::size_t length = std::strlen(name);
    auto first = std::find_if(lines_.begin(), lines_.end(),
                              [&](Line const& line) { return line.key().equals(name, length); });
    if (first == lines_.end()) return append(name, text);
    std::size_t index = std::size_t(first - lines_.begin());
    char const* line = encode(Key(name, length), Value(text, std::strlen(text)));
    for (std::size_t i = lines_.size(); i-- > index + 1;)
        if (lines_[i].key().equals(name, length)) lines_.erase(lines_.begin() + std::ptrdiff_t(i));
    lines_[index].set(line);
    return *this;
}

Header& Header::set(HeaderIterator const& it, char const* text) {
    if (!it.valid() || !text || !*text) return *this;
    // The name is taken out of the line before the line is replaced, and kept stays readable
    // through store_.
    std::string name = lines_[it.index()].key().str();
    char const* kept = preserve(name.c_str());
    if (dispatch(Place::Set, kept, &it, text)) return *this;
    char const* line = encode(Key(kept, name.size()), Value(text, std::strlen(text)));
    lines_[it.index()].set(line);
    return *this;
}

// Neither text may be null here, as both are read unchecked. For a field without a type, an empty
// text still adds a line with the name alone.
Header& Header::append(char const* name, char const* text) {
    char const* kept = preserve(name);
    if (dispatch(Place::Append, kept, nullptr, text)) return *this;
    lines_.emplace_back(encode(Key(kept, std::strlen(kept)), Value(text, std::strlen(text))));
    return *this;
}

Header& Header::prepend(char const* name, char const* text) {
    char const* kept = preserve(name);
    if (dispatch(Place::Prepend, kept, nullptr, text)) return *this;
    lines_.insert(lines_.begin(), Line(encode(Key(kept, std::strlen(kept)), Value(text, std::strlen(text)))));
    return *this;
}

Header& Header::remove(char const* name) {
    std::size_t length = std::strlen(name);
    return remove([&](Line const& line) { return line.key().equals(name, length); });
}

Header& Header::remove(std::size_t index) {
    if (index < lines_.size()) lines_.erase(lines_.begin() + std::ptrdiff_t(index));
    return *this;
}

HeaderIterator Header::remove(HeaderIterator const& it) {
    if (it.valid()) lines_.erase(lines_.begin() + std::ptrdiff_t(it.index()));
    // The lines behind moved up by one, so the old index now names the line after the removed one,
    // or is past the end if that was the last.
    return HeaderIterator(this, it.index(), it.filter());
}

Header& Header::remove(std::function<bool(Line const&)> const& predicate) {
    lines_.erase(std::remove_if(lines_.begin(), lines_.end(), predicate), lines_.end());
    return *this;
}

// Only lines of that name change places with each other; the others stay where they are. less must
// be a strict order, and std::sort() may reorder values that compare equal.
Header& Header::sort(Key const& key, std::function<bool(Value const&, Value const&)> const& less) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].key().equals(key)) positions.push_back(i);
    if (positions.size() < 2) return *this;
    std::vector<std::size_t> sorted = positions;
    std::sort(sorted.begin(), sorted.end(),
              [&](std::size_t a, std::size_t b) { return less(lines_[a].value(), lines_[b].value()); });
    std::vector<Line> snapshot = lines_;
    for (std::size_t i = 0; i < positions.size(); ++i) lines_[positions[i]] = snapshot[sorted[i]];
    return *this;
}

Header& Header::sort(std::function<bool(Line const&, Line const&)> const& less) {
    std::sort(lines_.begin(), lines_.end(), less);
    return *this;
}

std::size_t Header::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    std::size_t total = 0;
    for (auto const& line : lines_) total += line.encode(result, capabilities, persistent);
    // Closes the header with its empty line. An ending of two bytes is written as it stands; one
    // of another length, such as a lone line feed, becomes CR LF.
    if (ending_.size() == 2) total += result->append(ending_.data(), 2, persistent);
    else total += result->append("\r\n", 2, true);
    return total;
}

} // namespace Tavolen::Mime
