#pragma once

namespace Tavolen::Event {

// The common base of the callback interfaces of the event library.
class Handler {};

} // namespace Tavolen::Event
