/*
 * Keeps each bound in its own atomic, which parses on any thread read through limits(), and tests
 * a message by parsing it under them.
 */
#include "mime/limits.h"
#include <atomic>
#include "mime/object.h"

namespace Tavolen::Mime {

namespace {
std::atomic<std::size_t> parts{Limits().parts};
std::atomic<std::size_t> fields{Limits().fields};
std::atomic<std::size_t> sections{Limits().sections};
std::atomic<std::size_t> messageFields{Limits().messageFields};
} // namespace

// Four separate loads: a call that overlaps setLimits may see old and new bounds mixed.
Limits limits() {
    Limits current;
    current.parts = parts.load(std::memory_order_relaxed);
    current.fields = fields.load(std::memory_order_relaxed);
    current.sections = sections.load(std::memory_order_relaxed);
    current.messageFields = messageFields.load(std::memory_order_relaxed);
    return current;
}

void setLimits(Limits const& given) {
    // Members left at their defaults are not zero, so they overwrite earlier settings.
    if (given.parts) parts.store(given.parts, std::memory_order_relaxed);
    if (given.fields) fields.store(given.fields, std::memory_order_relaxed);
    if (given.sections) sections.store(given.sections, std::memory_order_relaxed);
    if (given.messageFields) messageFields.store(given.messageFields, std::memory_order_relaxed);
}

bool tooComplex(char const* data, std::size_t size) {
    try {
        // The constructor does the counting: with a bound of 10000 parts, the 10001st throws.
        Object object(data, size);
    } catch (TooComplex const&) {
        return true;
    } catch (...) {
        // not a message at all: for the caller to refuse as it does
    }
    // False does not mean the message parses: empty text throws FatalError and ends here too.
    return false;
}

} // namespace Tavolen::Mime
