#!/usr/bin/env bash
# A golden event file and the code that writes the events change apart: a commit that
# changes a file under tests/events/golden (or tests/status/golden) and a file under src/
# must say in its message that the new golden lines were read against the rule they show,
# with a trailer
#   Golden-Reviewed: <who read them, or what was checked>
# Without one, the golden file may only have been rewritten from the changed program's
# output. Commits from the one that added this check onwards are looked at (older ones
# predate the rule). No git, no history (an exported tree) or a shallow clone that lacks
# that commit: the check is skipped (exit 77), and says why.
#   golden_review.sh <source root> [<revision range>]
set -uo pipefail
root=${1:?source root}
skip() {
    echo "golden review skipped: $*"
    exit 77
}
command -v git >/dev/null || skip "no git"
git -C "$root" rev-parse --git-dir >/dev/null 2>&1 || skip "no git history in $root"
self=tests/events/golden_review.sh
range=${2:-}
if [ -z "$range" ]; then
    base=$(git -C "$root" log --format=%H --diff-filter=A -- "$self" | tail -n 1)
    if [ -z "$base" ]; then
        # not committed yet (a working tree that adds the check): nothing to look at
        git -C "$root" ls-files --error-unmatch "$self" >/dev/null 2>&1 || skip "the check is not committed yet"
        [ "$(git -C "$root" rev-parse --is-shallow-repository)" = true ] && skip "a shallow clone"
        skip "the commit that added the check is not in the history"
    fi
    # a shallow clone's oldest commit seems to add every file: it cannot tell
    shallow=$(git -C "$root" rev-parse --git-path shallow)
    case $shallow in /*) ;; *) shallow=$root/$shallow ;; esac
    if [ -f "$shallow" ] && grep -qx "$base" "$shallow"; then
        skip "a shallow clone that does not reach the commit that added the check"
    fi
    # the commit that added it, and every one after it
    if git -C "$root" rev-parse --verify -q "$base^" >/dev/null; then range="$base^..HEAD"; else range=HEAD; fi
fi
bad=0
checked=0
while read -r commit; do
    [ -n "$commit" ] || continue
    files=$(git -C "$root" diff-tree --no-commit-id --name-only -r -m "$commit")
    checked=$((checked + 1))
    grep -qE '^tests/(events|status)/golden/' <<<"$files" || continue
    grep -q '^src/' <<<"$files" || continue
    if ! git -C "$root" log -1 --format=%B "$commit" | grep -qiE '^Golden-Reviewed:[[:space:]]*[^[:space:]]'; then
        echo "commit $(git -C "$root" log -1 --format='%h %s' "$commit" | cut -c1-100)"
        echo "  changes golden event files and the code under src/ without a Golden-Reviewed: trailer:"
        grep -E '^(tests/(events|status)/golden/|src/)' <<<"$files" | sed 's/^/    /' | head -n 20
        bad=$((bad + 1))
    fi
done < <(git -C "$root" rev-list --no-merges "$range")
echo "golden review: $checked commits in $range looked at, $bad without a note"
[ "$bad" -eq 0 ]
