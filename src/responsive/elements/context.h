#pragma once
// Where an element stands: directly in the document (580 pixels wide, not nested) or in a
// column (the column's width, nested). Elements keep their context as a shared pointer.
#include "responsive/elements/version.h"

namespace Tavolen::Responsive {

class Context {
public:
    virtual ~Context() = default;
    virtual bool nested() const = 0;
    // the available width in pixels
    virtual int width() const = 0;
    virtual Version const& version() const = 0;
};

} // namespace Tavolen::Responsive
