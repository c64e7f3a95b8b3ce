#pragma once
// The timing and error rules of a recipient domain's lookups: when an answer is looked up
// again, which of several failures a domain reports, and when a failure is retried.
#include <cstring>
#include <vector>
#include "dns/names/hostname.h"

namespace Status {

// The key of a recipient domain: its name compared without regard to ASCII case, then
// whether it is a smarthost (off before on).
struct DomainKey {
    Tavolen::Dns::Hostname name;
    bool smarthost = false;

    bool operator<(DomainKey const& that) const {
        int order = strcasecmp(name.ascii() ? name.ascii() : "", that.name.ascii() ? that.name.ascii() : "");
        return order != 0 ? order < 0 : smarthost < that.smarthost;
    }
};

namespace Resolution {

// Seconds until an answer expiring at the time is looked up again: at most an hour, at
// least the minimum TTL (60 when the configured one is 0).
double ttl(double expiry, double now, double minimum);

// The failure a domain reports of the errors of a lookup that found no address: the
// lowest rank wins, the earlier on equal rank; a chosen 2 (no such host) or 5 (invalid
// host name in the answer) is reported as 3 (no records). An empty list is a temporary
// failure (1): a lookup that failed without saying why is tried again soon.
int choose(std::vector<int> const& errors);

// Seconds until a failed lookup is tried again: 30 after a temporary error, else 120.
double retry(int error);

} // namespace Resolution
} // namespace Status
