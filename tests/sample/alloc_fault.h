/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Allocation faults for the test program that links alloc_fault.cpp: its own
 * malloc and free stand in front of the C library's (or the sanitizer's), so
 * the shipped library's allocations pass through them.
 */
#ifndef ZK_TESTS_ALLOC_FAULT_H
#define ZK_TESTS_ALLOC_FAULT_H

#include <cstddef>

namespace allocfault {

/* Allocations of exactly `size` bytes are watched: counted while live, and the next
 * `fail` of them return null. 0 stops watching. */
void Watch(std::size_t size, int fail = 0);
/* Watched allocations handed out and not freed yet. */
int Live();
/* Watched allocations handed out since Watch. */
int Made();
/* The watched allocation made last, or null (it may have been freed since). */
void *Last();

} // namespace allocfault

#endif
