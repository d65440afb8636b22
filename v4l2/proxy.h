/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The entry points into the cameras, one for each call the interposer's hooks
 * hand over: a node's device, an open of it and its copies, its requests,
 * read(), mmap, munmap and stat. Each call answers as a kernel capture driver
 * would (camera.h holds the devices, file.h the opens, requests.h the table).
 */
#ifndef ZKV4L2_PROXY_H
#define ZKV4L2_PROXY_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zkv4l2 {

struct Device;
struct Open;

/* The nodes' character device major number (the kernel's for video4linux), and
 * the card name of a camera, as QUERYCAP and sysfs show it. */
constexpr int kVideoMajor = 81;
std::string card_name(int camera);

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

#endif /* ZKV4L2_PROXY_H */
