#!/usr/bin/env bash
# The golden review check on small repositories of its own: each case makes commits and
# expects the check's exit status (0 passed, 1 a commit without a note, 77 skipped).
set -euo pipefail
check=$(cd "$(dirname "$0")" && pwd)/golden_review.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# a repository whose first commit adds the check, then the commits of the case
# (each "<paths separated by +>|<message>")
repository() {
    local dir=$1 commit paths message path
    shift
    git init -q "$dir"
    git -C "$dir" config user.email test@example.test
    git -C "$dir" config user.name test
    mkdir -p "$dir/tests/events/golden" "$dir/src/events"
    cp "$check" "$dir/tests/events/golden_review.sh"
    echo 1 >"$dir/tests/events/golden/counters.json"
    echo 1 >"$dir/src/events/counters.cpp"
    git -C "$dir" add -A
    git -C "$dir" commit -qm "the check"
    for commit in "$@"; do
        paths=${commit%%|*} message=${commit#*|}
        IFS=+ read -ra list <<<"$paths"
        for path in "${list[@]}"; do
            mkdir -p "$dir/$(dirname "$path")"
            echo "$RANDOM $commit" >>"$dir/$path"
        done
        git -C "$dir" add -A
        git -C "$dir" commit -qm "$message"
    done
}

expect() { # <case> <expected status> <commits...>
    local name=$1 want=$2 status=0 dir=$work/$1
    shift 2
    repository "$dir" "$@"
    bash "$dir/tests/events/golden_review.sh" "$dir" >"$work/$name.out" 2>&1 || status=$?
    if [ "$status" != "$want" ]; then
        echo "FAILED $name: status $status, expected $want"
        cat "$work/$name.out"
        failures=$((failures + 1))
    fi
}

gold=tests/events/golden/counters.json
code=src/events/counters.cpp
expect together-without-note 1 "$gold+$code|Counters: a new slot"
expect together-with-note 0 "$gold+$code|Counters: a new slot"$'\n\nGolden-Reviewed: slots read against the table'
expect empty-note 1 "$gold+$code|Counters: a new slot"$'\n\nGolden-Reviewed:'
expect note-in-the-text-only 1 "$gold+$code|Counters: a new slot, Golden-Reviewed: no"
expect tree-golden-with-code 1 "tests/status/golden/pool.json+src/status/pools/pool.cpp|Pools: one more member"
expect golden-alone 0 "$gold|Golden counters: the new slot by name"
expect code-alone 0 "$code|Counters: faster"
expect tests-beside-golden 0 "$gold+tests/events/kinds_test.cpp|Counters test: one more case"
expect an-earlier-good-commit-does-not-hide-a-later-one 1 "$gold|Golden first" "$gold+$code|Both at once"
expect only-the-check 0

# a shallow clone of one commit: its commit seems to add everything
status=0
git clone -q --depth 1 "file://$work/together-without-note" "$work/shallow" 2>/dev/null
bash "$work/shallow/tests/events/golden_review.sh" "$work/shallow" >"$work/shallow.out" 2>&1 || status=$?
if [ "$status" != 77 ]; then
    echo "FAILED shallow clone: status $status, expected 77"
    cat "$work/shallow.out"
    failures=$((failures + 1))
fi

# no history at all: an exported tree
mkdir -p "$work/exported/tests/events"
status=0
bash "$check" "$work/exported" >"$work/exported.out" 2>&1 || status=$?
if [ "$status" != 77 ]; then
    echo "FAILED exported tree: status $status, expected 77"
    cat "$work/exported.out"
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "golden review check: every case as expected"
[ "$failures" -eq 0 ]
