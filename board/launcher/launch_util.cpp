/* Where a launching program lies, and its sanitizer runtime (see launch_util.h). */
#include "launch_util.h"

#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace zklaunch {

// Both functions ask the running process itself: one reads the /proc link to its executable, the
// other walks the objects the dynamic loader has loaded.
std::string self_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    // readlink writes no terminating null, so the length must come from n.
    std::string p(buf, static_cast<std::size_t>(n));
    auto slash = p.rfind('/');
    // "/opt/bin/zkboard" gives "/opt/bin"; "/zkboard" gives "".
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string sanitizer_runtime()
{
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            const char *name = info->dlpi_name;
            if (name && (std::strstr(name, "libasan.so") || std::strstr(name, "libtsan.so")))
                *static_cast<std::string *>(data) = name;
            // Zero continues the walk, so a later match replaces an earlier one.
            return 0;
        },
        &found);
    return found;
}

} // namespace zklaunch
