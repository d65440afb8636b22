#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# A preload layer (libzktrace.so, libzkreplay.so) exports the libc names it
# overrides and nothing else: a name of its own in the program's symbol space
# could take the place of the program's.
# usage: check_exports.sh READELF LAYER
readelf="$1"
lib="$2"
# Both follow the devices' descriptors through their copies; the trace follows the
# frame buffer's mappings, the replay checks the end of a program that ends at once.
common='__open64_2 __open_2 __openat64_2 __openat_2 __read_chk close dup dup2 dup3 fcntl fcntl64 ioctl mmap mmap64 open open64 openat openat64 read write'
# Both stand on the interposer front, which owns their entry points: the open, stat,
# access and listing family as well, for the device paths they claim, and every way
# a descriptor ends (close_range, closefrom, freopen).
front="mremap munmap __fxstat __fxstat64 __lxstat __lxstat64 __printf_chk __readlink_chk
  __realpath_chk __vprintf_chk __xstat __xstat64 access close_range closedir closefrom creat creat64 eaccess
  euidaccess faccessat fclose fopen fopen64 freopen freopen64 fstat fstat64
  fstatat fstatat64 getxattr lgetxattr listxattr llistxattr lstat lstat64 opendir printf putchar puts readdir
  readdir64 readlink realpath rewinddir scandir scandir64 stat stat64 statx vprintf"
case "$(basename "$lib")" in
libzktrace*) want="$common $front" ;;
libzkreplay*) want="$common $front _Exit _exit" ;;
*) echo "not a layer: $lib"; exit 2 ;;
esac
# shellcheck disable=SC2086 # the lists are words, split on purpose
want=$(printf '%s\n' $want | sort -u | tr '\n' ' ' | sed 's/ $//')
syms=$("$readelf" -W --dyn-syms "$lib") || exit 2
got=$(printf '%s\n' "$syms" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $4 != "NOTYPE" {print $8}' |
      sed 's/@.*//' | sort -u | tr '\n' ' ' | sed 's/ $//')
if [ "$got" != "$want" ]; then
    echo "exported: $got"
    echo "wanted:   $want"
    exit 1
fi
echo "exports only the overridden names"
