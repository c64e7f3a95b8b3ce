/*
 * Stateless rules on plain numbers: ttl() and retry() give seconds to wait, and choose() picks one
 * error by rank().
 */
#include "status/root/resolution.h"
#include <algorithm>

namespace Status::Resolution {

double ttl(double expiry, double now, double minimum) {
    double d = expiry - now;
    if (d >= 3600) return 3600;
    // With 30 seconds left and a minimum of 0 the result is 60.
    return std::max(d, minimum > 0 ? minimum : 60.0);
}

namespace {

int rank(int error) {
    switch (error) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 3;
    case 3: return 2;
    case 4: return 1;
    default: return 4;
    }
}

} // namespace

int choose(std::vector<int> const& errors) {
    if (errors.empty()) return 1;
    int chosen = errors.front();
    for (int error : errors)
        if (rank(error) < rank(chosen)) chosen = error;
    // Mapped only after ranking: {2, 4} gives 4, but {5, 2} picks 2 and reports 3.
    return chosen == 2 || chosen == 5 ? 3 : chosen;
}

double retry(int error) { return error == 1 ? 30 : 120; }

} // namespace Status::Resolution
