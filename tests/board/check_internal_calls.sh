#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The board's own code must never call by name a libc function that its
# interposer overrides: it would re-enter its own emulation. Such a call shows
# as a relocation against that name in libzkboard.
# usage: check_internal_calls.sh READELF LIBZKBOARD
readelf="$1"
lib="$2"
names='open|open64|__open_2|__open64_2|openat|openat64|__openat_2|__openat64_2|close|read|__read_chk|write|ioctl|mmap|mmap64'
rel=$("$readelf" -W -r "$lib") || exit 2
calls=$(printf '%s\n' "$rel" | awk '{print $5}' | sed 's/@.*//' | grep -xE "$names" | sort -u)
if [ -n "$calls" ]; then
    echo "libzkboard calls overridden functions by name: $(echo "$calls" | tr '\n' ' ')"
    exit 1
fi
# The check would pass on an empty or unreadable table: make sure it saw the library's own.
printf '%s\n' "$rel" | grep -q 'dlsym' || { echo "no relocations read from $lib"; exit 2; }
echo "no internal call to an overridden function"
