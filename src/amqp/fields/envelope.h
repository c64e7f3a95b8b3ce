#pragma once
#include "amqp/fields/metadata.h"

namespace AMQP {

// A message to publish: properties plus a body that it points to but does not own.
class Envelope : public MetaData {
protected:
    const char *_body;
    uint64_t _bodySize;

public:
    Envelope(const char *body, uint64_t size) : _body(body), _bodySize(size) {}
    ~Envelope() override = default;

    const char *body() const { return _body; }
    uint64_t bodySize() const { return _bodySize; }
};

} // namespace AMQP
