#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# libzkboard.so exports its preloaded libc entry points (the interposer front's), the fault injection and the
# board's test API, and nothing else of its own (the standard library's template
# instantiations, weak and shared by every program, are not the board's).
# usage: check_board_exports.sh READELF CXXFILT LIBRARY
set -u
readelf=$1 cxxfilt=$2 lib=$3
names=$("$readelf" --dyn-syms -W "$lib" | awk '$7 != "UND" && ($4 == "FUNC" || $4 == "OBJECT") && $5 != "LOCAL" {print $8}' |
        sed 's/@.*//' | "$cxxfilt" | sort -u)
# The libc entry points: the interposer front's (every layer exports the same set).
entry='^(open|open64|openat|openat64|__open_2|__open64_2|__openat_2|__openat64_2|creat|creat64|close|close_range|closefrom|'\
'read|__read_chk|write|ioctl|mmap|mmap64|munmap|mremap|freopen|freopen64|euidaccess|eaccess|'\
'dup|dup2|dup3|fcntl|fcntl64|fopen|fopen64|fclose|stat|stat64|lstat|lstat64|fstat|fstat64|fstatat|fstatat64|statx|'\
'__xstat|__xstat64|__lxstat|__lxstat64|__fxstat|__fxstat64|access|faccessat|realpath|__realpath_chk|readlink|__readlink_chk|'\
'getxattr|lgetxattr|listxattr|llistxattr|opendir|readdir|readdir64|rewinddir|closedir|scandir|scandir64|'\
'printf|__printf_chk|vprintf|__vprintf_chk|puts|putchar)$'
api='^(zkb_[a-z_]+$|zkboard::(Board|Peer|Message)::|zkboard::bus::(host_dma_addr|alloc|free|map)\(|zkboard::(decode_frame_number|render_test_pattern)\()'
std='^(([a-z_ ]+ )?std::|(typeinfo|typeinfo name|vtable|VTT|guard variable) for std::)'
extra=$(echo "$names" | grep -v -E "$entry" | grep -v -E "$api" | grep -v -E "$std")
for want in open ioctl mmap zkb_fault_reset 'zkboard::Board::Board()' 'zkboard::bus::map(unsigned long, unsigned long)'; do
    echo "$names" | grep -qxF -- "$want" || { echo "not exported: $want"; exit 1; }
done
if [ -n "$extra" ]; then
    echo "exported but not marked ZKB_API:"
    echo "$extra" | sed 's/^/  /'
    exit 1
fi
echo "$(echo "$names" | grep -c -v -E "$std") names exported, all marked"
