#!/usr/bin/env bash
# Paired end-to-end runs, not run by CI: two builds of the server measured alternately in
# one sequence (baseline, new, baseline, new, ...), so that a machine whose load changes
# during the sequence weighs on both alike. Each run is a whole bench/e2e/run.sh of its
# own (fresh broker, sinks and server); run it pinned, e.g.
#   taskset -c 9-14 bash bench/e2e/pairs.sh BASELINE-PROGRAM NEW-PROGRAM [pairs (default 5)] [messages (default 20000)]
# (the programs are server binaries; copy a build's program aside before rebuilding).
# E2E_PARTS defaults to "alone postvane" here: the broker alone and the server in each
# run, so that every server rate has the ceiling of its own run beside it. Every other
# E2E_* setting goes to run.sh as it is. Prints one line per run (rates in messages a
# second, CPU in µs a message, the fed rate over the broker alone's), then per size the
# medians of each side and the median of the pairs' CPU ratios (new / baseline). The runs'
# whole outputs stay in E2E_PAIRS_DIR (default a new folder under /tmp). A failed check in
# any run exits 3.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 BASELINE-PROGRAM NEW-PROGRAM [pairs] [messages]" >&2; exit 2; }
baseline=$1 new=$2 pairs=${3:-5} count=${4:-20000}
for program in "$baseline" "$new"; do [ -x "$program" ] || { echo "pairs: no $program" >&2; exit 2; }; done
dir=${E2E_PAIRS_DIR:-$(mktemp -d /tmp/postvane-pairs.XXXXXX)}
mkdir -p "$dir"
export E2E_PARTS=${E2E_PARTS:-alone postvane}
failed=0
: >"$dir/lines"
for ((i = 1; i <= pairs; i++)); do
    for side in baseline new; do
        program=$baseline
        [ "$side" = baseline ] || program=$new
        out=$dir/$side-$i.out
        E2E_PROGRAM=$program bash "$root/bench/e2e/run.sh" "$count" >"$out" 2>&1 || failed=$((failed + 1))
        # "side pair size alone/s postvane/s cpu-µs" from the run's summary table
        awk -v side="$side" -v pair="$i" '$1 ~ /^(2048|102400)$/ && NF >= 10 { print side, pair, $1, $4, $6, $10 }' "$out" |
            tee -a "$dir/lines" |
            awk '{ printf "%-8s pair %d, %6s bytes: broker alone %9s, server %9s msg/s (%s of it), %7s µs CPU a message\n",
                $1, $2, $3, $4, $5, ($4 != "-" && $4 > 0) ? sprintf("%.2f", $5 / $4) : "-", $6 }'
    done
done
# medians per size and side, and the median of the pairs' CPU ratios
awk 'function median(list, n,   i, j, t, a) {
        n = split(list, a, " ")
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { key = $3 " " $1; rate[key] = rate[key] " " $5; cpu[key] = cpu[key] " " $6; if ($4 != "-") fed[key] = fed[key] " " $5 / $4
      c[$3 " " $2 " " $1] = $6; sizes[$3] = 1; pairs[$2] = 1 }
    END {
        for (size in sizes) {
            ratios = ""
            for (p in pairs) if ((size " " p " baseline") in c && (size " " p " new") in c && c[size " " p " baseline"] > 0)
                ratios = ratios " " sprintf("%.2f", c[size " " p " new"] / c[size " " p " baseline"])
            for (side = 0; side < 2; side++) {
                s = side ? "new" : "baseline"; k = size " " s
                printf "%6s bytes, %-8s: median %s msg/s, %s µs CPU a message, fed rate / broker alone %s\n", size, s,
                    median(rate[k]), median(cpu[k]), fed[k] == "" ? "-" : sprintf("%.2f", median(fed[k]))
            }
            printf "%6s bytes: CPU new / baseline, median of the pairs %.2f (pairs:%s)\n", size, median(ratios), ratios
        }
    }' "$dir/lines"
echo "runs in $dir"
((failed == 0)) || { echo "pairs: $failed run(s) failed (see their outputs)" >&2; exit 3; }
