#pragma once
// The state of one run of a compiled template. The generated code reaches it only
// through the run-time callbacks (callbacks.h), as an opaque pointer.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "template/values.h"

namespace Quillet {
class Data;
}

namespace Quillet::Internal {

class Escaper;

// One iterator of a run (the value's iterator, which may be none), with a share of the
// value it walks, which may outlive the run's own handle on it.
class Iterator {
public:
    explicit Iterator(std::unique_ptr<Quillet::Iterator> iterator, VariantValue source = VariantValue())
        : _source(std::move(source)), _iterator(std::move(iterator)) {}
    virtual ~Iterator() = default;
    Quillet::Iterator* get() const { return _iterator.get(); }

private:
    VariantValue _source;
    std::unique_ptr<Quillet::Iterator> _iterator;
};

// A regular expression between its compilation and its release.
struct Regex;

// The shared null value that a name bound nowhere yields.
extern const VariantValue _empty;

// A value the run made, with what it costs the run's budget and the number of names
// bound to it.
struct Owned : VariantValue {
    Owned(VariantValue&& value, std::size_t cost) : VariantValue(std::move(value)), cost(cost) {}
    std::size_t cost;
    std::size_t bindings = 0;
    bool released = false;
};

// The parameter list of one modifier call, with what it costs the run's budget.
struct Params : std::vector<VariantValue> {
    std::size_t cost = 0;
};

// Everything one run creates lives here until the run ends, but for the values the
// run made that are dead: generated code keeps values across statements only through
// names (a loop's iterator holds copies of its elements), and a name is bound only as
// a statement ends (an assignment, a loop's key and value). So when a name is bound,
// a value that lost its last name, and every value made since the last binding that
// no name holds (the temporaries of the statements in between), are released: their
// text or members are freed, their cost refunded and their slots used again for the
// next values made. A loop stays within the budget of what its names hold. What the run holds is
// charged against its memory budget, and each value created, loop pass and write is
// one step of its step budget: past either the run fails with a RunTimeError.
// Members are destroyed in reverse order: the error first, the output last.
class Handler {
public:
    Handler(const Data& data, const Escaper* escaper);
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    virtual ~Handler();

    // Ready for another run over that data set: the budgets start anew, with the
    // limits as set now. The state of a run is used again for the next one only after
    // clear().
    void restart(const Data& data, const Escaper* escaper);
    // Lets go of everything the run made and holds (its values, iterators, lists,
    // texts, output and error), keeping the room they took for the next run: the slots
    // and lists that a run of a few thousand values takes, texts up to 64 KiB.
    void clear();

    // appends a double: five decimals, trailing zeros and a trailing point dropped
    void outputDouble(double value);
    // appends to the output; beyond the output limit the run fails
    void append(const char* data, std::size_t size);

    // the most bytes a run may write (64 MiB unless set); more makes the run fail
    // with "output limit exceeded"
    static std::size_t outputLimit();
    static void setOutputLimit(std::size_t bytes);
    // the most bytes a run may hold besides its output (values, string forms,
    // parameter lists alive; 256 MiB unless set): more fails with "run memory limit
    // exceeded"
    static std::size_t memoryLimit();
    static void setMemoryLimit(std::size_t bytes);
    // the most steps of a run (10,000,000 unless set): more fails with
    // "run step limit exceeded"
    static std::size_t stepLimit();
    static void setStepLimit(std::size_t steps);
    // the longest a run may take (10 s unless set), checked every 1024 steps: a run
    // that takes longer fails with "run time limit exceeded"
    static std::chrono::milliseconds timeLimit();
    static void setTimeLimit(std::chrono::milliseconds limit);

    // charges bytes the run creates; throws beyond the memory budget
    void charge(std::size_t bytes);
    // binds a name (the caller's terminated text) to a value; a value the run made
    // that no name holds any more is released
    void bind(const char* name, const Value* value);
    // a value the run keeps: a released slot is used again
    const Value* keep(VariantValue&& value, std::size_t cost);
    // a new parameter list, charged cost: a released one is used again
    Params* params(std::size_t cost);
    // counts one step; throws beyond the step budget
    void step();
    // what the run has used of its budgets so far
    std::size_t used() const { return _used; }
    std::size_t steps() const { return _steps; }

    struct cmp_str {
        bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
    };

    std::string output;
    // the text of the value being written, made again for every write
    std::string scratch;
    const Data* data;
    const Escaper* escaper;
    // names assigned by the template; the key is the caller's (terminated) name
    std::map<const char*, const Value*, cmp_str> locals;
    // every value a callback created (stable addresses)
    std::deque<Owned> owned;
    std::deque<Iterator> iterators;
    std::deque<Params> parameters;
    // the first string form of each value asked for one
    std::unordered_map<const Value*, std::string> strings;
    // compiled and not yet released (a run that fails between the two releases them here)
    std::vector<std::unique_ptr<Regex>> regexes;
    std::string error;

private:
    std::size_t _limit;
    std::size_t _memoryLimit;
    std::size_t _stepLimit;
    std::size_t _used = 0;
    std::size_t _steps = 0;
    // released slots of owned, for the next values made
    std::vector<Owned*> _free;
    // the values and parameter lists made since the last binding, and the lists free
    // for the next calls
    std::vector<Owned*> _fresh;
    std::vector<Params*> _freshParams;
    std::vector<Params*> _freeParams;
    void release(Owned* slot);
    std::chrono::steady_clock::time_point _deadline;
};

}  // namespace Quillet::Internal
