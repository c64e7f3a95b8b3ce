#include "dns/resolver/resources.h"
#include <algorithm>

namespace Tavolen::Dns {

void MxRecords::sort() {
    std::sort(records_.begin(), records_.end(),
              [](MxRecord const& a, MxRecord const& b) { return a.preference() < b.preference(); });
}

} // namespace Tavolen::Dns
