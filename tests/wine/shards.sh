#!/bin/sh
# Runs a GoogleTest program as N shards at once (GTEST_TOTAL_SHARDS), for a
# table whose cases each start Wine: the emulated guest has two processors
# and its jobs otherwise use one. Each shard's output is shown whole, in
# order, once all have ended; the status fails if any shard failed.
#   shards.sh N PROGRAM [ARG...]
set -u
n="$1"
shift
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
i=0
pids=""
while [ "$i" -lt "$n" ]; do
    GTEST_TOTAL_SHARDS="$n" GTEST_SHARD_INDEX="$i" "$@" >"$out/$i" 2>&1 &
    pids="$pids $!"
    i=$((i + 1))
done
status=0
i=0
for pid in $pids; do
    wait "$pid" || status=1
    echo "== shard $i of $n"
    cat "$out/$i"
    i=$((i + 1))
done
exit "$status"
