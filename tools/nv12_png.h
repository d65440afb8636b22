/* Writing an NV12 picture as a PNG file, for snapshots a person can look at. */
#ifndef ZK_TOOLS_NV12_PNG_H
#define ZK_TOOLS_NV12_PNG_H

#include <cstdint>
#include <string>

namespace zktools {

/* Converts a packed NV12 picture (luma rows of width bytes, then interleaved U,V rows)
 * to RGB and writes it to path. Returns false and sets err on failure. */
bool WriteNv12Png(const std::string &path, const uint8_t *nv12, int width, int height, std::string &err);

} // namespace zktools

#endif
