#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The short session of `make demo`, on virtual boards that need no input and
# leave nothing running:
#   1. a camera session with zkcam: chips found, link up, cameras listed, camera 0
#      set to 1920x1080, 60 pictures read with the rate and the CPU time per
#      picture, then one kept as a PNG file;
#   2. the throughput test of the interactive program sample_pciv_host, typed
#      in as an operator would (3, enter, q), its time stamps read out.
# Usage: tools/demo.sh BINDIR [OUTDIR]   (the PNG goes to OUTDIR, default BINDIR/..)
set -euo pipefail
bin=$1
out=${2:-$bin/..}
mkdir -p "$out"
png=$out/demo-snapshot.png
log=$(mktemp)
trap 'rm -f "$log"' EXIT

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
step() { printf '\n%s== %s%s\n\n' "$bold" "$*" "$plain"; }

# A run of identical lines is shown once, with its count.
collapse() {
    awk '
        function flush() { if (n > 1) printf "    (the line above %d times in all)\n", n; fflush() }
        $0 == last && NR > 1 { n++; next }
        { flush(); print; fflush(); last = $0; n = 1 }
        END { flush() }'
}

step "1. Camera 0 at 1920x1080 on a virtual board (zkcam)"
# One board for the whole session: the size set stays with the slave for the later commands.
"$bin/zkboard" run -- bash -c '
    set -e
    zkcam=$1 png=$2
    run() { printf "\n\$ zkcam %s\n" "$*"; "$zkcam" "$@"; }
    run list
    run set 0 size 1920x1080
    run stats 0 -n 60
    run snapshot 0 -o "$png"' demo "$bin/zkcam" "$png"

step "2. Throughput test of sample_pciv_host: choice 3, enter, q (slave in its zero-echo mode)"
printf '3\n\nq\n' |
    "$bin/zkboard" run --zero-echo --slave-arg --size --slave-arg 0=1920x1080 -- "$bin/sample_pciv_host" |
    tee "$log" | collapse

# "~~t0s-t0us, t1s-t1us, t2s-t2us": start, last request sent, end.
stamps=$(grep -E '^~~[0-9]+-[0-9]+, [0-9]+-[0-9]+, [0-9]+-[0-9]+$' "$log" | head -n 1)
if [ -z "$stamps" ]; then
    echo "demo: the throughput test printed no time stamps" >&2
    exit 1
fi
echo
echo "$stamps" | awk -F'[~, -]+' -v pictures=600 -v bytes=3110400 '{
    t0 = $2 * 1e6 + $3; t1 = $4 * 1e6 + $5; t2 = $6 * 1e6 + $7
    us = t2 - t0
    if (us <= 0) us = 1
    printf "%d pictures in %.0f ms, %.1f pictures per second, %.1f MB/s copied (last request sent at %.0f ms)\n",
           pictures, us / 1e3, pictures * 1e6 / us, pictures * bytes / us, (t1 - t0) / 1e3
}'
echo "Each picture waits for its echo in polls 10 ms apart, which bounds the rate on the virtual board."
echo "The 258 lines \"invalid pci msg port(1,0)!\" are the library's own and harmless: the test closes the stream ports it never opened, whose numbers are still 0, and the port check refuses each close."
echo "Snapshot of camera 0: $png"
