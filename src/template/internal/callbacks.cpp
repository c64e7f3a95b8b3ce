/*
 * Run-time support that lowered templates call through plain functions with untyped pointers: they
 * write output, read members and variables, compute, iterate, modify, assign and match. Results go
 * into slots owned by one Handler, which hands out addresses and charges steps and bytes against
 * the run's limits. A value that no name holds lives only until the next binding, which empties
 * its slot for reuse, so callers must not carry such a pointer across an assignment. A Handler can
 * serve several runs: clear empties it, then restart sets data, limits and deadline.
 */
#include "template/internal/callbacks.h"

#include <atomic>
#include <boost/regex.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "template/data.h"
#include "template/errors.h"
#include "template/escapers.h"
#include "template/internal/handler.h"
#include "template/modifiers.h"

namespace Quillet::Internal {

// Complete only from here on, so code that creates or destroys one, such as the Handler
// destructor, has to stand below this definition.
struct Regex {
    boost::regex expression;
};

// Returned by address for names that have no value, so that callers of the variable lookup get a
// usable pointer instead of null.
const VariantValue _empty;

namespace {

// Process-wide settings: 64 MiB of output, 256 MiB of run memory, ten million steps and ten
// seconds. A Handler copies them when it is built or restarted, so a change reaches later runs and
// not one already going.
std::atomic<std::size_t> limit{std::size_t{64} << 20};
std::atomic<std::size_t> memory{std::size_t{256} << 20};
std::atomic<std::size_t> stepBudget{10'000'000};
std::atomic<int64_t> timeBudget{10'000};  // milliseconds

// what one value held by the run costs besides its text or members
constexpr std::size_t valueCost = 64;

// the bytes a value made by the run holds (a string its text, a container a
// value's cost per member); shared values from the data set cost nothing more
std::size_t footprint(const VariantValue& made) {
    // A string of 500 bytes gives 500 and a container of 10 members gives 640. The cost of the
    // value itself is not included, because own adds it; an empty result gives 0.
    const Value* held = made.held().get();
    if (const auto* text = dynamic_cast<const StringValue*>(held)) return text->text().size();
    return held ? held->memberCount() * valueCost : 0;
}

Handler& run(void* handler) { return *static_cast<Handler*>(handler); }
// The pointer must have been turned into void* from a Value*, not from a pointer to a derived
// class, because this cast adjusts nothing. That is why keep and own return const Value*.
const Value& value(const void* value) { return *static_cast<const Value*>(value); }

// a value the run keeps; extra is what it holds that was made for it
const Value* own(Handler& handler, VariantValue&& value, std::size_t extra = 0) {
    // The limits are tested before the slot is taken, so a refused value is never kept. The same
    // sum is charged and stored in the slot, which lets release give back exactly what was taken:
    // a 10 byte text costs 74.
    handler.step();
    handler.charge(valueCost + extra);
    return handler.keep(std::move(value), valueCost + extra);
}


// One floating operand makes the whole operation floating: 1 + 2.5 takes the first functor and
// gives 3.5, while two integer operands take the second and never pass through double, which would
// lose digits above 2^53.
template <typename Doubles, typename Integers>
const void* arithmetic(void* handler, const void* left, const void* right, Doubles doubles, Integers integers) {
    const Value& l = value(left);
    const Value& r = value(right);
    if (l.arithmeticFloat() || r.arithmeticFloat()) return own(run(handler), VariantValue(doubles(l.toDouble(), r.toDouble())));
    return own(run(handler), VariantValue(static_cast<long>(integers(l.toInteger(), r.toInteger()))));
}

Params& list(void* parameters) { return *static_cast<Params*>(parameters); }

void bind(void* handler, const char* name, const Value* value) { run(handler).bind(name, value); }

}  // namespace


// The clock starts at construction, so time between building the Handler and running the template
// counts against the deadline.
Handler::Handler(const Data& data, const Escaper* escaper)
    : data(&data),
      escaper(escaper),
      _limit(limit.load()),
      _memoryLimit(memory.load()),
      _stepLimit(stepBudget.load()),
      _deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeBudget.load())) {}

// Defined here because destroying the owned Regex objects needs their complete type.
Handler::~Handler() = default;

// Resets only the counters, limits and sources. Output, locals and kept slots of an earlier run
// stay as they are, so clear has to come first; append also relies on the output being no longer
// than the limit read here.
void Handler::restart(const Data& set, const Escaper* used) {
    data = &set;
    escaper = used;
    _limit = limit.load();
    _memoryLimit = memory.load();
    _stepLimit = stepBudget.load();
    _used = 0;
    _steps = 0;
    _deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeBudget.load());
}

namespace {

// what a cleared run state keeps for the next run at most
constexpr std::size_t keptSlots = 4096;
constexpr std::size_t keptBytes = 64 * 1024;

// Clearing a string keeps its capacity. Without the second step one very large page would hold its
// memory for as long as the Handler is reused; buffers up to 64 KiB are kept to spare later runs
// the allocation.
void clearText(std::string& text) {
    text.clear();
    if (text.capacity() > keptBytes) text.shrink_to_fit();
}

}  // namespace

// Empties the state but keeps a moderate number of slots and lists, so that the next run can reuse
// them. Pointers handed out during the run are dead afterwards.
void Handler::clear() {
    // the string forms are keyed by the values' slots: they go first
    if (strings.size() > keptSlots) std::unordered_map<const Value*, std::string>().swap(strings);
    else strings.clear();
    regexes.clear();
    iterators.clear();
    locals.clear();
    _fresh.clear();
    // Both free lists are rebuilt below from all slots. Left filled, they would hold a slot twice,
    // and two later values would share it.
    _free.clear();
    _freshParams.clear();
    _freeParams.clear();
    try {
        // Above 4096 slots everything is dropped instead of recycled, and the loop below then
        // finds nothing. The swap gives back the capacity of the free list too, which clear alone
        // would keep.
        if (owned.size() > keptSlots) {
            owned.clear();
            owned.shrink_to_fit();
            std::vector<Owned*>().swap(_free);
        }
        for (Owned& slot : owned) {
            static_cast<VariantValue&>(slot) = VariantValue();
            slot.cost = 0;
            slot.bindings = 0;
            // Marks the slot as free, so that release ignores it until keep hands it out again.
            slot.released = true;
            _free.push_back(&slot);
        }
        if (parameters.size() > keptSlots) {
            parameters.clear();
            parameters.shrink_to_fit();
            std::vector<Params*>().swap(_freeParams);
        }
        for (Params& list : parameters) {
            list.clear();
            // Lists are reserved for at most 64 entries when created, so only those that grew past
            // this lose their storage.
            if (list.capacity() > 64) list.shrink_to_fit();
            list.cost = 0;
            _freeParams.push_back(&list);
        }
    } catch (...) {
        // no room for the lists of free slots: the slots go
        owned.clear();
        // The free lists may already point to slots that were just destroyed, so they must be
        // emptied together with them.
        _free.clear();
        parameters.clear();
        _freeParams.clear();
    }
    clearText(output);
    clearText(scratch);
    clearText(error);
    _used = 0;
    _steps = 0;
}

std::size_t Handler::outputLimit() { return limit.load(); }
void Handler::setOutputLimit(std::size_t bytes) { limit.store(bytes); }
std::size_t Handler::memoryLimit() { return memory.load(); }
void Handler::setMemoryLimit(std::size_t bytes) { memory.store(bytes); }
std::size_t Handler::stepLimit() { return stepBudget.load(); }
void Handler::setStepLimit(std::size_t count) { stepBudget.store(count); }
std::chrono::milliseconds Handler::timeLimit() { return std::chrono::milliseconds(timeBudget.load()); }
void Handler::setTimeLimit(std::chrono::milliseconds limit) { timeBudget.store(limit.count()); }

void Handler::charge(std::size_t bytes) {
    // Written as a subtraction so that a huge size cannot overflow the sum. It relies on _used
    // never exceeding the limit: with 100 allowed and 90 used, 10 more pass and 11 throw. A
    // refused charge leaves the count unchanged.
    if (bytes > _memoryLimit - _used) throw RunTimeError("run memory limit exceeded");
    _used += bytes;
}

// The cost must already be charged. The slot starts without bindings and is listed in _fresh, so
// the next bind empties it unless a name has taken it by then.
const Value* Handler::keep(VariantValue&& value, std::size_t cost) {
    Owned* slot;
    if (!_free.empty()) {
        slot = _free.back();
        _free.pop_back();
        static_cast<VariantValue&>(*slot) = std::move(value);
        slot->cost = cost;
        slot->bindings = 0;
        slot->released = false;
    } else {
        // Growing must not move the slots already there: their addresses are in the free list, in
        // locals, in the string cache and in the hands of the running template.
        slot = &owned.emplace_back(std::move(value), cost);
    }
    _fresh.push_back(slot);
    return slot;
}

void Handler::release(Owned* slot) {
    // A slot can be reached twice in one bind, once as the previous value of the name and once
    // through _fresh. Without this test it would enter the free list twice.
    if (slot->released) return;
    // The cached text is keyed by the slot's address, which the next kept value will reuse; a
    // leftover entry would give that value the old text. Its charge is returned along with it.
    auto cached = strings.find(slot);
    if (cached != strings.end()) {
        _used -= std::min(_used, valueCost + cached->second.size());
        strings.erase(cached);
    }
    // Capped at what is in use, so that the unsigned count cannot wrap round to a huge number.
    _used -= std::min(_used, slot->cost);
    static_cast<VariantValue&>(*slot) = VariantValue();
    slot->cost = 0;
    slot->released = true;
    _free.push_back(slot);
}

// Points a name at a value and then sweeps what the statement left behind. After y = x both names
// share one slot with a count of 2; rebinding x lowers it to 1 and the slot stays, rebinding y as
// well frees it.
void Handler::bind(const char* name, const Value* value) {
    // A new name gets a null entry here, which the cast below turns into null, so there is nothing
    // to release.
    const Value*& bound = locals[name];
    const Value* previous = bound;
    // Binding a name to the value it already has leaves the counts alone, but the sweep below
    // still runs.
    if (previous != value) {
        bound = value;
        // only the run's own values carry a count (the data set's and the empty value do not)
        if (auto* made = dynamic_cast<const Owned*>(value)) ++const_cast<Owned*>(made)->bindings;
        auto* made = dynamic_cast<const Owned*>(previous);
        if (made && --const_cast<Owned*>(made)->bindings == 0) release(const_cast<Owned*>(made));
    }
    // a statement ends here: what it and the statements since the last binding made
    // and no name holds is dead
    for (Owned* slot : _fresh)
        if (slot->bindings == 0) release(slot);
    // Slots that a name holds leave the list too. From now on they are freed only when their
    // binding count falls to zero, or by clear.
    _fresh.clear();
    for (Params* list : _freshParams) {
        _used -= std::min(_used, list->cost);
        list->clear();
        list->shrink_to_fit();
        list->cost = 0;
        _freeParams.push_back(list);
    }
    _freshParams.clear();
}

// A recycled list is already empty, since bind and clear empty a list before they put it on the
// free list. The list stays usable until the next bind takes it back.
Params* Handler::params(std::size_t cost) {
    Params* list;
    if (!_freeParams.empty()) {
        list = _freeParams.back();
        _freeParams.pop_back();
    } else {
        list = &parameters.emplace_back();
    }
    list->cost = cost;
    _freshParams.push_back(list);
    return list;
}

// With the default budget the step after the ten millionth throws. The clock is read only when the
// count reaches a multiple of 1024, first at step 1024, because reading it each time would be
// costly.
void Handler::step() {
    if (_steps >= _stepLimit) throw RunTimeError("run step limit exceeded");
    // a step may take long (a comparison of long texts): the clock bounds those
    if ((++_steps & 1023) == 0 && std::chrono::steady_clock::now() > _deadline)
        throw RunTimeError("run time limit exceeded");
}

void Handler::append(const char* text, std::size_t size) {
    // Counted before the test for empty text, so a loop that prints nothing still uses up its
    // budget.
    step();
    if (size == 0) return;
    // Holds because the output never grows past the limit: with 100 allowed and 95 written, 5 more
    // bytes pass and 6 throw. Nothing is written in part.
    if (size > _limit - output.size()) throw RunTimeError("output limit exceeded");
    output.append(text, size);
}

void Handler::outputDouble(double number) {
    char buffer[512];
    // The buffer holds any double: the largest has 309 digits before the point, and sign, point
    // and five decimals bring it to 316 characters.
    int written = std::snprintf(buffer, sizeof buffer, "%.5f", number);
    if (written <= 0) return;
    std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(written), sizeof buffer - 1);
    // Zeros are cut only when there is a point, so those of the whole part survive: 2.50000
    // becomes 2.5, and 100.00000 becomes 100. and then 100. Texts such as inf have no point and
    // pass unchanged.
    if (std::memchr(buffer, '.', size)) {
        while (size > 0 && buffer[size - 1] == '0') --size;
        if (size > 0 && buffer[size - 1] == '.') --size;
    }
    append(buffer, size);
}

// ---- output

void quillet_tpl_write(void* handler, const char* text, std::size_t size) { run(handler).append(text, size); }

// The text is built in the run's scratch buffer, which must be cleared first because appendString
// adds to it. The buffer is shared, so its content does not outlast the next output call. With a
// nonzero escape flag the run must have an escaper.
void quillet_tpl_output(void* handler, const void* object, int escape) {
    Handler& h = run(handler);
    std::string& text = h.scratch;
    text.clear();
    value(object).appendString(text);
    if (escape) h.escaper->encode(text);
    h.append(text.data(), text.size());
}

void quillet_tpl_output_integer(void* handler, int64_t number) {
    // The longest 64 bit integer takes 20 characters with its sign. No terminator is written, so
    // the length comes from the returned end pointer.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    run(handler).append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void quillet_tpl_output_boolean(void* handler, int flag) {
    if (flag) run(handler).append("true", 4);
    else run(handler).append("false", 5);
}

void quillet_tpl_output_double(void* handler, double number) { run(handler).outputDouble(number); }

// ---- values

const void* quillet_tpl_member(void* handler, const void* object, const char* name, std::size_t size) {
    // Charged as one value, 64 bytes, whatever the size of the member's own text or members.
    return own(run(handler), value(object).member(name, size));
}

const void* quillet_tpl_member_at(void* handler, const void* object, std::size_t position) {
    return own(run(handler), value(object).member(position));
}

const void* quillet_tpl_member_at_value(void* handler, const void* object, const void* key) {
    return own(run(handler), value(object).member(value(key)));
}

const void* quillet_tpl_transfer_integer(void* handler, int64_t number) {
    return own(run(handler), VariantValue(static_cast<long>(number)));
}

const void* quillet_tpl_transfer_double(void* handler, double number) {
    return own(run(handler), VariantValue(number));
}

const void* quillet_tpl_transfer_string(void* handler, const char* text, std::size_t size) {
    return own(run(handler), VariantValue(text, size), size);
}

const void* quillet_tpl_transfer_boolean(void* handler, int flag) {
    return own(run(handler), VariantValue(flag != 0));
}

const void* quillet_tpl_plus(void* handler, const void* left, const void* right) {
    return arithmetic(handler, left, right, [](double l, double r) { return l + r; }, quillet_tpl_iadd);
}

const void* quillet_tpl_minus(void* handler, const void* left, const void* right) {
    return arithmetic(handler, left, right, [](double l, double r) { return l - r; }, quillet_tpl_isub);
}

const void* quillet_tpl_multiply(void* handler, const void* left, const void* right) {
    return arithmetic(handler, left, right, [](double l, double r) { return l * r; }, quillet_tpl_imul);
}

const void* quillet_tpl_divide(void* handler, const void* left, const void* right) {
    const Value& l = value(left);
    const Value& r = value(right);
    if (l.arithmeticFloat() || r.arithmeticFloat()) {
        // each operand is converted once (a computed value may change between reads)
        double divisor = r.toDouble();
        if (divisor == 0.0) return nullptr;
        return own(run(handler), VariantValue(l.toDouble() / divisor));
    }
    int64_t divisor = r.toNumeric();
    if (divisor == 0) return nullptr;
    return own(run(handler), VariantValue(static_cast<long>(quillet_tpl_idiv(l.toNumeric(), divisor))));
}

// Works on integers only, whatever the operands are, and returns null for a zero divisor just as
// division does.
const void* quillet_tpl_modulo(void* handler, const void* left, const void* right) {
    int64_t divisor = value(right).toNumeric();
    if (divisor == 0) return nullptr;
    return own(run(handler), VariantValue(static_cast<long>(quillet_tpl_imod(value(left).toNumeric(), divisor))));
}

// ---- iteration

void* quillet_tpl_create_iterator(void* handler, const void* object) {
    Handler& h = run(handler);
    h.step();
    h.charge(valueCost);
    const Value& source = value(object);
    const auto* shared = dynamic_cast<const VariantValue*>(&source);
    // The source may sit in a slot that no name holds, and the first assignment in the loop body
    // would empty it. A VariantValue of it is therefore stored beside the iterator. The entry
    // stays until clear, and its address must survive further entries, because loops can nest.
    h.iterators.emplace_back(source.iterator(), shared ? *shared : VariantValue());
    return &h.iterators.back();
}

bool quillet_tpl_valid_iterator(void* handler, void* iterator) {
    // every pass of a loop asks this: the step budget bounds loops
    run(handler).step();
    // A source without an iterator counts as finished at once. The key, value and next functions
    // below do not test for this, so they may be called only after this one has returned true.
    Quillet::Iterator* wrapped = static_cast<Iterator*>(iterator)->get();
    return wrapped && wrapped->valid();
}

// key and value are owned by the run at once, so that nothing is lost when the
// caller does not pass them on to assign
const void* quillet_tpl_iterator_key(void* handler, void* iterator) {
    return own(run(handler), static_cast<Iterator*>(iterator)->get()->key());
}

// To be called after the key has been bound, not before: binding empties the kept slots that no
// name holds, and a value fetched earlier would be among them.
const void* quillet_tpl_iterator_value(void* handler, void* iterator) {
    return own(run(handler), static_cast<Iterator*>(iterator)->get()->value());
}

// Takes no step of its own; the validity test before each pass counts for the loop.
void quillet_tpl_iterator_next(void*, void* iterator) { static_cast<Iterator*>(iterator)->get()->next(); }

// ---- variables and conversions

const void* quillet_tpl_variable(void* handler, const char* name, std::size_t size) {
    // Names bound during the run hide those of the data set. A name bound to null and a name found
    // nowhere both give the shared empty value, so the result is never null.
    Handler& h = run(handler);
    if (!h.locals.empty()) {
        auto found = h.locals.find(name);
        if (found != h.locals.end()) return found->second ? found->second : &_empty;
    }
    const Value* bound = h.data->value(name, size);
    return bound ? bound : &_empty;
}

namespace {
// Converts a value once per run and keeps the text, so that the pointer and the size, which are
// asked for in separate calls, describe the same string. For a kept value the text lasts until its
// slot is released, for others until clear.
const std::string& cached(void* handler, const void* object) {
    Handler& h = run(handler);
    auto [entry, inserted] = h.strings.try_emplace(static_cast<const Value*>(object));
    if (inserted) {
        try {
            entry->second = value(object).toString();
            h.charge(valueCost + entry->second.size());
        } catch (...) {
            // Without this a failed conversion or a refused charge would leave an entry behind,
            // and the next call would take it for the finished text.
            h.strings.erase(entry);
            throw;
        }
    }
    return entry->second;
}
}  // namespace

const char* quillet_tpl_to_string(void* handler, const void* object) { return cached(handler, object).c_str(); }
std::size_t quillet_tpl_size(void* handler, const void* object) { return cached(handler, object).size(); }
int64_t quillet_tpl_to_integer(void*, const void* object) { return value(object).toInteger(); }
double quillet_tpl_to_double(void*, const void* object) { return value(object).toDouble(); }
bool quillet_tpl_to_boolean(void*, const void* object) { return value(object).toBoolean(); }

// ---- modifiers

void* quillet_tpl_modifier(void* handler, const char* name, std::size_t size) {
    return run(handler).data->modifier(name, size);
}

const void* quillet_tpl_modify_variable(void* handler, const void* object, void* modifier, void* parameters) {
    // A null modifier leaves the value as it is, so a failed lookup does not end the run. The same
    // object comes back when the modifier declines by throwing NoModification; nothing is kept in
    // either case.
    if (!modifier || !object) return object;
    std::vector<VariantValue> copy;
    if (parameters) copy = list(parameters);
    VariantValue result;
    try {
        result = static_cast<Modifier*>(modifier)->modify(value(object), copy);
    } catch (const Modifier::NoModification&) {
        return object;
    }
    // Measured before the result is moved away. A modifier that returns a container of 10 members
    // costs 640 bytes here and 64 more in own.
    std::size_t made = footprint(result);
    return own(run(handler), std::move(result), made);
}

void* quillet_tpl_create_params(void* handler, std::size_t count) {
    Handler& h = run(handler);
    h.step();
    h.charge(valueCost);
    // The charge made above is recorded in the list, so that bind can return it when the statement
    // ends.
    Params* made = h.params(valueCost);
    // the count comes from generated code: a reservation only, never a bound
    made->reserve(std::min<std::size_t>(count, 64));
    return made;
}

// The append functions hand back the list they were given, so calls can be nested into one
// expression.
void* quillet_tpl_params_append_integer(void*, void* parameters, int64_t number) {
    list(parameters).emplace_back(static_cast<long>(number));
    return parameters;
}

void* quillet_tpl_params_append_double(void*, void* parameters, double number) {
    list(parameters).emplace_back(number);
    return parameters;
}

void* quillet_tpl_params_append_string(void* handler, void* parameters, const char* text, std::size_t size) {
    // Charged before it is recorded and appended: if the limit is reached, the list's cost does
    // not claim bytes that were never counted.
    run(handler).charge(valueCost + size);
    list(parameters).cost += valueCost + size;
    list(parameters).emplace_back(text, size);
    return parameters;
}

void* quillet_tpl_params_append_boolean(void*, void* parameters, int flag) {
    list(parameters).emplace_back(flag != 0);
    return parameters;
}

// ---- assignment (the values are the run's, the data set's or the shared empty value)

void quillet_tpl_assign_integer(void* handler, const char* name, std::size_t, int64_t number) {
    // The new value enters _fresh without a binding. It survives because bind raises its count
    // before it sweeps that list; the other typed assignments rely on the same order.
    bind(handler, name, static_cast<const Value*>(quillet_tpl_transfer_integer(handler, number)));
}

void quillet_tpl_assign_double(void* handler, const char* name, std::size_t, double number) {
    bind(handler, name, static_cast<const Value*>(quillet_tpl_transfer_double(handler, number)));
}

void quillet_tpl_assign_boolean(void* handler, const char* name, std::size_t, int flag) {
    bind(handler, name, static_cast<const Value*>(quillet_tpl_transfer_boolean(handler, flag)));
}

void quillet_tpl_assign_string(void* handler, const char* name, std::size_t, const char* text, std::size_t size) {
    bind(handler, name, static_cast<const Value*>(quillet_tpl_transfer_string(handler, text, size)));
}

void quillet_tpl_assign(void* handler, const char* name, std::size_t, const void* object) {
    // every value handed to generated code is already owned by the run, held by
    // the data set or the shared empty value: binding takes nothing over
    bind(handler, name, static_cast<const Value*>(object));
}

// ---- comparison and regular expressions

int quillet_tpl_strcmp(void*, const char* left, std::size_t leftSize, const char* right, std::size_t rightSize) {
    // Compares the common length first and lets the sizes decide a tie: for ab and abc the first
    // two characters are equal, and 2 < 3 gives -1. An empty text skips the call, since its
    // pointer may be null.
    std::size_t common = std::min(leftSize, rightSize);
    int result = common == 0 ? 0 : std::strncmp(left, right, common);
    if (result != 0 || leftSize == rightSize) return result;
    return leftSize < rightSize ? -1 : 1;
}

void* quillet_tpl_regex_compile(void* handler, const char* pattern, std::size_t size) {
    Handler& h = run(handler);
    auto regex = std::make_unique<Regex>();
    try {
        // a copy, so that the parser always finds a terminated range (also when empty)
        regex->expression.assign(std::string(pattern ? pattern : "", pattern ? size : 0));
    } catch (...) {
        // A malformed pattern is reported as null instead of an exception, and the caller decides
        // what follows.
        return nullptr;
    }
    // The run owns the expression, so it is freed by clear at the latest, even when no one
    // releases it.
    h.regexes.push_back(std::move(regex));
    return h.regexes.back().get();
}

bool quillet_tpl_regex_match(void*, void* regex, const char* subject, std::size_t size) {
    try {
        const char* begin = subject ? subject : "";
        return boost::regex_search(begin, begin + size, static_cast<Regex*>(regex)->expression);
    } catch (...) {
        // Boost throws when a search grows too complex; such a subject counts as not matching and
        // the run goes on.
        return false;
    }
}

void quillet_tpl_regex_release(void* handler, void* regex) {
    if (!regex) return;
    auto& regexes = run(handler).regexes;
    // Searches from the end because the newest expression is usually the one released; the
    // one-shot match below finds its own at the first test. An unknown pointer is ignored.
    for (auto it = regexes.end(); it != regexes.begin();) {
        --it;
        if (it->get() == regex) {
            regexes.erase(it);
            return;
        }
    }
}

// Follows the convention of a comparison, not of a flag: 0 means the subject matches and 1 that it
// does not. A pattern that does not compile ends the run.
int quillet_tpl_regex(void* handler, const char* subject, std::size_t subjectSize, const char* pattern,
                      std::size_t patternSize) {
    void* regex = quillet_tpl_regex_compile(handler, pattern, patternSize);
    if (!regex) throw RunTimeError("Invalid regular expression");
    bool found = quillet_tpl_regex_match(handler, regex, subject, subjectSize);
    quillet_tpl_regex_release(handler, regex);
    return found ? 0 : 1;
}

// ---- failure

void quillet_tpl_mark_failed(void* handler, const char* message) { run(handler).error = message; }

// Never returns; the integer result type only lets the call stand where an integer expression is
// expected.
int64_t quillet_tpl_throw_exception(void*, const char* message) { throw RunTimeError(message); }

// Filled by position, so the order must follow the members of the structure. Swapping two entries
// with the same signature, such as plus and minus, would still compile and make templates call the
// wrong function.
const quillet_tpl_callbacks callbacks = {
    quillet_tpl_write,
    quillet_tpl_output,
    quillet_tpl_output_integer,
    quillet_tpl_output_boolean,
    quillet_tpl_output_double,
    quillet_tpl_member,
    quillet_tpl_member_at,
    quillet_tpl_member_at_value,
    quillet_tpl_transfer_integer,
    quillet_tpl_transfer_double,
    quillet_tpl_transfer_string,
    quillet_tpl_transfer_boolean,
    quillet_tpl_plus,
    quillet_tpl_minus,
    quillet_tpl_multiply,
    quillet_tpl_divide,
    quillet_tpl_modulo,
    quillet_tpl_create_iterator,
    quillet_tpl_valid_iterator,
    quillet_tpl_iterator_key,
    quillet_tpl_iterator_value,
    quillet_tpl_iterator_next,
    quillet_tpl_variable,
    quillet_tpl_to_string,
    quillet_tpl_to_integer,
    quillet_tpl_to_double,
    quillet_tpl_to_boolean,
    quillet_tpl_size,
    quillet_tpl_modifier,
    quillet_tpl_modify_variable,
    quillet_tpl_assign_integer,
    quillet_tpl_assign_double,
    quillet_tpl_assign_boolean,
    quillet_tpl_assign_string,
    quillet_tpl_assign,
    quillet_tpl_strcmp,
    quillet_tpl_create_params,
    quillet_tpl_params_append_integer,
    quillet_tpl_params_append_double,
    quillet_tpl_params_append_string,
    quillet_tpl_params_append_boolean,
    quillet_tpl_mark_failed,
    quillet_tpl_throw_exception,
    quillet_tpl_regex,
};

}  // namespace Quillet::Internal
