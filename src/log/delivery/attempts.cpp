/*
 * Turns one delivery attempt into the forms the send log needs: template variables for a text
 * line, a row of scalars for the record file, and JSON for whoever watches live. append() queues
 * an attempt, and Attempts::write() later puts it out and sends the JSON form if a stream is
 * watching. AttemptJson also works the other way, filling its JSON from a stored record when
 * asked. The scalars have no names in a record, only positions, so the order in which
 * AttemptRecord::write() adds them and the indexes AttemptJson reads must change together.
 */
#include "log/delivery/attempts.h"
#include <cstring>
#include <stdexcept>
#include <string>
#include "base/json/function.h"
#include "base/json/printer.h"
#include "base/toolbox/datetime.h"
#include "log/delivery/json.h"
#include "log/grindel/output.h"
#include "config/sections/log.h"
#include "log/grindel/record.h"
#include "mime/address.h"
#include "template/data.h"

namespace Log {

using Tavolen::JSON::Value;

namespace {

// A string scalar of the value's text (a string's own bytes, borrowed: the record is
// written while the value lives), a null scalar for null.
Grindel::Scalar textScalar(Value const& value) {
    switch (value.type()) {
    case fjson_type_null: return Grindel::Scalar();
    case fjson_type_string: return Grindel::Scalar::borrowed(value.c_str(), value.size());
    default: {
        // This text lives only until the end of the block, so unlike the string case it is not
        // handed over as borrowed.
        std::string bytes = value.str();
        return Grindel::Scalar(bytes.data(), bytes.size());
    }
    }
}

Grindel::Scalar stringScalar(char const* text) { return Grindel::Scalar::borrowed(text, std::strlen(text)); }

// what the record file's writer keeps from one record to the next: the scalars' room
// and the text of a message's tags (let go when a large one made it grow)
struct Scratch {
    static constexpr std::size_t keptBytes = 64 * 1024;
    Grindel::Record record{AttemptRecord::kind};
    std::string tags;

    void clear() {
        record.clear();
        tags.clear();
        // Runs after tags.clear(), so there is no text left to keep: tags that grew the buffer to
        // 100 KB exceed the 65536 bytes allowed and the room is given up, while smaller buffers
        // are reused for the next record.
        if (tags.capacity() > keptBytes) tags.shrink_to_fit();
    }
};

// the Unicode domain of a recipient text; false when it does not parse
bool domainOf(Value const& recipient, Value& domain) {
    // A null recipient and one the address parser throws on both give false, and `domain` is left
    // as it was. An address that parses but has no domain gives true with a null `domain`.
    if (recipient.type() == fjson_type_null) return false;
    std::string text = recipient.str();
    try {
        Tavolen::Mime::Address address(text.data(), text.size(), true);
        std::string const& unicode = address.unicodeDomain();
        domain = unicode.empty() ? Value() : Value(unicode);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

// An address that is not valid becomes null here, whereas envelope() and recipient() give "" for
// it; the live JSON and the record therefore show a missing address differently.
Value addressJson(Email::JsonAddress const& address) {
    return address.valid() ? Value(address.utf8()) : Value();
}

} // namespace

// ---------------------------------------------------------------------------------------

char const* AttemptRecord::str(char const* name) const { return text(result_.get(name)); }

int64_t AttemptRecord::numeric(char const* name) const { return Log::numeric(result_, name); }

char const* AttemptRecord::envelope() const {
    auto const& address = message_->envelope();
    return address.valid() ? address.utf8().c_str() : "";
}

char const* AttemptRecord::recipient() const {
    auto const& address = message_->recipient();
    return address.valid() ? address.utf8().c_str() : "";
}

namespace {

// the SQL form of a result's time; "" for a result without one, which has no date
template <typename Use>
void withDate(char const* time, Use use) {
    // `use` is called exactly once on each path, so a caller that overwrites an earlier date gets
    // "" rather than keeping the old one. The text comes from the local `when`, so it must be used
    // up inside the callback.
    if (!time) return use("");
    Tavolen::Toolbox::DateTime when(time);
    char const* text = when.sql();
    use(text ? text : "");
}

// The variables of the send log's lines, bound once and set anew for each attempt.
class AttemptLine : public LineValues {
public:
    // data_ is given the addresses of this object's own members, so the object must stay where it
    // was built; bind() keeps it behind a unique_ptr. data_ is declared last and so is destroyed
    // before the values it points to.
    AttemptLine() {
        data_.assignValue("email", &email).assignValue("result", &result).assignValue("attempt", &attempt);
        data_.assignValue("date", &date);
    }
    Quillet::Data const& data() const override { return data_; }
    // Called by FormattedFile::add() after each line, even when the template throws, so that the
    // kept object does not hold on to a message and result between lines. The number and the date
    // text stay until the next bind().
    void release() override {
        email.reset();
        result.reset();
    }

    JsonWrapper email{Value()};
    JsonWrapper result{Value()};
    Quillet::NumericValue attempt{0};
    Quillet::StringValue date{std::string()};

private:
    Quillet::Data data_;
};

} // namespace

// The unbound way to fill a template, with fresh values for each call. FormattedFile::add() uses
// it only when bind() returns false. The four names must match those in AttemptLine, or a template
// would see different variables on the two paths.
void AttemptRecord::write(Quillet::Data& data) const {
    data.assignManaged("email", new JsonWrapper(message_->document()));
    data.assignManaged("result", new JsonWrapper(result_));
    data.assign("attempt", Quillet::VariantValue(long(integer(result_.get("attempt")))));
    withDate(str("time"), [&](char const* date) { data.assign("date", Quillet::VariantValue(std::string(date))); });
}

bool AttemptRecord::bind(std::unique_ptr<LineValues>& kept) const {
    // Null both when nothing is kept yet and when the kept values are of another record type;
    // either way a new AttemptLine takes their place.
    auto* line = dynamic_cast<AttemptLine*>(kept.get());
    if (!line) {
        kept.reset();
        kept = std::make_unique<AttemptLine>();
        line = static_cast<AttemptLine*>(kept.get());
    }
    // All four values are replaced on each call, because the object still carries the previous
    // attempt's number and date.
    line->email.reset(message_->document());
    line->result.reset(result_);
    line->attempt = Quillet::NumericValue(long(integer(result_.get("attempt"))));
    withDate(str("time"), [&](char const* date) { line->date.assign(date, std::strlen(date)); });
    return true;
}

// the scalars of an attempt record, in the order below
constexpr std::size_t fields = 14;

namespace {

// The members of a result that its record holds, read in one pass over the result
// (rather than a search by name for each): absent ones are null, and `counted` tells
// which of "code", "messages" and "size" the result holds at all.
struct ResultMembers {
    enum Index { time, state, result, attempt, from, to, code, status, description, messages, size, count };
    Value value[count];
    // Tells a member that is there but null from one that is not there at all, which `value` alone
    // cannot do.
    bool present[count] = {};

    explicit ResultMembers(Value const& object) {
        // In the order of Index, since the position of a name here is the slot its value goes to.
        // A new member needs an entry at the same place in both.
        static char const* const names[count] = {"time", "state", "result", "attempt", "from", "to",
                                                 "code", "status", "description", "messages", "size"};
        // A result that is not an object leaves each slot null and not present, so its code,
        // messages and size are recorded as -1.
        if (object.type() != fjson_type_object) return;
        namespace function = Tavolen::JSON::function;
        fjson_object_iterator it = function::iter_begin(object.object()), end = function::iter_end(object.object());
        for (; !function::iter_equal(&it, &end); function::iter_next(&it)) {
            char const* name = function::iter_peek_name(&it);
            for (int i = 0; i < count; ++i) {
                // the first member of a name, as a search by name finds it
                if (present[i] || name[0] != names[i][0] || std::strcmp(name, names[i]) != 0) continue;
                value[i] = Value::shared(function::iter_peek_value(&it));
                present[i] = true;
                break;
            }
        }
    }
    // -1 when absent, else the member's integer reading
    int64_t counted(Index index) const { return present[index] ? integer(value[index]) : -1; }
};

} // namespace

Grindel::Output& AttemptRecord::write(Grindel::Output& output) const {
    ResultMembers members(result_);
    auto const& value = members.value;
    // the writer thread's own, emptied before and after (it holds borrowed bytes)
    thread_local Scratch scratch;
    scratch.clear();
    struct Cleared {
        // A destructor, so that the scratch is emptied also when something below throws; otherwise
        // this thread's record would keep pointers into a message and result that may be gone.
        ~Cleared() { scratch.clear(); }
    } cleared;
    Grindel::Record& record = scratch.record;
    record.reserve(fields);
    // Positions count from 0 in the order of the calls: time is 0, attempt 3, envelope 4,
    // recipient 5, to 7. Tags follow at 8, then code 9, status 10, description 11, messages 12 and
    // size 13. Inserting one in the middle would shift what AttemptJson reads for those after it,
    // and `fields` counts them all.
    record.add(textScalar(value[ResultMembers::time]))
        .add(textScalar(value[ResultMembers::state]))
        .add(textScalar(value[ResultMembers::result]))
        .add(Grindel::Scalar(int64_t(integer(value[ResultMembers::attempt]))))
        .add(stringScalar(envelope()))
        .add(stringScalar(recipient()))
        .add(textScalar(value[ResultMembers::from]))
        .add(textScalar(value[ResultMembers::to]));
    // as the text the value prints (a string's own bytes)
    Value tags = message_->document().get("tags");
    if (tags.type() == fjson_type_string) {
        record.add(Grindel::Scalar::borrowed(tags.c_str(), tags.size()));
    } else {
        // The printed text is only borrowed by the record, so scratch.tags must not change until
        // the record has been added to the output.
        Tavolen::JSON::Printer::print(tags.object(), true, scratch.tags);
        record.add(Grindel::Scalar::borrowed(scratch.tags.c_str(), scratch.tags.size()));
    }
    record
        .add(Grindel::Scalar(int64_t(members.counted(ResultMembers::code))))
        .add(textScalar(value[ResultMembers::status]))
        .add(textScalar(value[ResultMembers::description]))
        .add(Grindel::Scalar(int64_t(members.counted(ResultMembers::messages))))
        .add(Grindel::Scalar(int64_t(members.counted(ResultMembers::size))));
    output.add(record);
    return output;
}

// ---------------------------------------------------------------------------------------

std::string const& Attempts::recordPath() const { return settings_.binLog().path(); }

void Attempts::onSynchronize() {
    streams_.adopt();
    Base<AttemptRecord>::onSynchronize();
}

void Attempts::write(AttemptRecord const& record) {
    put(record);
    // The JSON form is built only when a stream is watching, so an unwatched log pays just for
    // put().
    if (!streams_.watched()) return;
    AttemptJson attempt(record.message(), static_cast<unsigned long>(integer(record.result().get("attempt"))),
                        record.result());
    streams_.send(attempt);
}

void Attempts::append(std::shared_ptr<Email::Message const> const& message, Value const& result) {
    // The record holds its own share of the message, which keeps the message alive until the
    // writer has dealt with it.
    enqueue(AttemptRecord(message, result));
}

// ---------------------------------------------------------------------------------------

AttemptJson::AttemptJson(Email::Message const& message, unsigned long attempt, Value const& result)
    : json_(fjson_type_object) {
    static char const* const copied[] = {"time", "state", "result", "attempt", "from",
                                         "to",   "code",  "status", "description", "messages"};
    bool object = result.type() == fjson_type_object;
    for (char const* name : copied) {
        // A member the result lacks is left out rather than set to null. The envelope, recipient
        // and tags below are set in any case.
        if (object && result.contains(name)) json_.set(name, result.get(name));
    }
    if (object && result.contains("size")) json_.set("bytes", result.get("size"));
    if (object && result.contains("pool")) json_.set("pool", result.get("pool"));
    json_.set("envelope", addressJson(message.envelope()));
    json_.set("recipient", addressJson(message.recipient()));
    json_.set("tags", message.document().get("tags"));
    Value domain;
    // Reads the recipient back from json_, so it has to come after the line that sets it.
    if (domainOf(json_.get("recipient"), domain)) json_.set("domain", domain);
    // Comes after the copy loop, so the number passed in replaces an "attempt" taken from the
    // result.
    json_.set("attempt", Value(attempt));
}

AttemptJson::AttemptJson(std::unique_ptr<Grindel::Record> record) : record_(std::move(record)) {}
// Defaulted here and not in the header, where Grindel::Record is only declared: deleting the
// unique_ptr's record needs the full type.
AttemptJson::AttemptJson(AttemptJson&&) noexcept = default;
AttemptJson& AttemptJson::operator=(AttemptJson&&) noexcept = default;
AttemptJson::~AttemptJson() = default;

char const* AttemptJson::scalar(size_t index) const {
    // A record with fewer scalars reads as if the rest were missing: with 9 of them, index 8 is
    // the last that can be read and 9 to 13 give null.
    if (!record_ || index >= record_->count()) return nullptr;
    return (*record_)[index].data();
}

char const* AttemptJson::from() const { return record_ ? scalar(6) : text(json_.get("from")); }
char const* AttemptJson::to() const { return record_ ? scalar(7) : text(json_.get("to")); }
char const* AttemptJson::state() const { return record_ ? scalar(1) : text(json_.get("state")); }
char const* AttemptJson::result() const { return record_ ? scalar(2) : text(json_.get("result")); }
char const* AttemptJson::message() const { return record_ ? scalar(11) : text(json_.get("description")); }
// A record has no scalar for the pool, so only an attempt built from a live result can have one.
char const* AttemptJson::pool() const { return text(json_.get("pool")); }

// For a record, the domain is worked out from the recipient at the first call and kept in json_.
// This const method, tags() and the conversion to Value all write json_, so calls on one object
// from several threads need a lock around them.
char const* AttemptJson::domain() const {
    if (record_ && !truth(json_.get("domain"))) {
        // Replaced only while it is not yet an object, so that tags kept by an earlier call
        // survive.
        if (json_.type() != fjson_type_object) json_ = Value(fjson_type_object);
        char const* recipient = scalar(5);
        Value domain;
        if (recipient && domainOf(Value(recipient), domain)) json_.set("domain", domain);
    }
    return text(json_.get("domain"));
}

Value AttemptJson::tags() const {
    if (!record_ || truth(json_.get("tags"))) return json_.get("tags");
    if (json_.type() != fjson_type_object) json_ = Value(fjson_type_object);
    char const* source = scalar(8);
    // A non-null source means index 8 is within the record, so reading its length is in range.
    Value tags = source ? Tavolen::JSON::parse(source, (*record_)[8].length()) : Value();
    json_.set("tags", tags);
    return tags;
}

double AttemptJson::time() const {
    char const* when = record_ ? scalar(0) : text(json_.get("time"));
    return when ? seconds(when) : 0.0;
}

AttemptJson::operator Value const&() const {
    // "time" marks the JSON as filled: for a record only this conversion sets it, so a domain or
    // tags kept earlier do not stop the rest from being added. A record without a time is filled
    // again at each call.
    if (!record_ || truth(json_.get("time"))) return json_;
    if (json_.type() != fjson_type_object) json_ = Value(fjson_type_object);
    Grindel::Record const& record = *record_;
    size_t count = record.count();
    auto string = [&](size_t index) { return scalar(index) ? Value((record)[index].data(), record[index].length()) : Value(); };
    auto number = [&](size_t index) { return index < count ? record[index].number() : int64_t(0); };
    json_.set("time", string(0));
    json_.set("state", string(1));
    json_.set("result", string(2));
    json_.set("attempt", Value(long(number(3))));
    json_.set("envelope", string(4));
    json_.set("recipient", string(5));
    if (scalar(6)) json_.set("from", string(6));
    if (scalar(7)) json_.set("to", string(7));
    if (scalar(8) && !truth(json_.get("tags"))) json_.set("tags", Tavolen::JSON::parse(scalar(8), record[8].length()));
    auto counted = [&](size_t index, char const* name) {
        int64_t value = number(index);
        // Only a stored -1 leaves the member out. An index past the end reads as 0 and is set, so
        // a record of 12 scalars gives "messages" and "size" as 0.
        if (index < count && value == -1) return;
        json_.set(name, Value(long(value)));
    };
    counted(9, "code");
    if (scalar(10)) json_.set("status", string(10));
    if (scalar(11)) json_.set("description", string(11));
    counted(12, "messages");
    counted(13, "size");
    if (!truth(json_.get("domain"))) {
        Value domain;
        if (domainOf(json_.get("recipient"), domain)) json_.set("domain", domain);
    }
    return json_;
}

} // namespace Log
