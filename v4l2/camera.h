/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The cameras as V4L2 capture devices: one Device per camera of the library's
 * table (its format, buffers, queue and capture thread, shared by every open),
 * and one Open per open of its node (an eventfd that poll/select/epoll see,
 * its priority), answering each request in a function of its own.
 */
#ifndef ZKV4L2_CAMERA_H
#define ZKV4L2_CAMERA_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zkv4l2 {

struct Device;
struct Open;

/* The device of camera `camera`, made on first use; `node` its /dev/videoN number. */
Device *device(int camera, int node);

/* A new open of the device: the eventfd it made is the program's descriptor.
 * -1 with errno on failure. */
int open_device(Device *dev, int flags, Open **out);
void open_dup(Open *o);
void open_forget(Open *o);

int open_ioctl(Open *o, int fd, unsigned long request, void *arg);
ssize_t open_read(Open *o, int fd, void *buf, size_t n);
void *open_mmap(Open *o, void *addr, size_t len, int prot, int flags, off_t off);
void unmapped(void *addr, size_t len);

/* The character device as stat shows it. */
void device_stat(const Device *dev, struct stat *st);
void open_stat(const Open *o, struct stat *st);

} // namespace zkv4l2

#endif /* ZKV4L2_CAMERA_H */
