/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The device check, and the zkboard line that runs the same command on the virtual board. */
#include <zkfront/devices.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <zkfront/chip_devices.h>
#include <zkfront/env.h>

namespace {

bool Executable(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

/* How the user starts zkboard: the launcher beside the program (when `self` names a
 * directory), "zkboard" when it is on the PATH, or empty when it is nowhere. */
std::string FindBoardLauncher(const std::string &self)
{
    const auto slash = self.rfind('/');
    if (slash != std::string::npos) {
        const std::string beside = self.substr(0, slash + 1) + "zkboard";
        if (Executable(beside))
            return beside;
    }
    const char *path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "";
    for (size_t from = 0; from <= dirs.size();) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos)
            to = dirs.size();
        const std::string dir = to > from ? dirs.substr(from, to - from) : ".";
        if (Executable(dir + "/zkboard"))
            return "zkboard";
        from = to + 1;
    }
    return {};
}

/* The process's own command line, as the kernel keeps it. */
std::vector<std::string> OwnCommandLine()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    size_t from = 0;
    while (from < all.size()) {
        size_t end = all.find('\0', from);
        if (end == std::string::npos)
            end = all.size();
        words.push_back(all.substr(from, end - from));
        from = end + 1;
    }
    return words;
}

std::string OwnExecutable()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void Copy(char *dst, size_t size, const std::string &text)
{
    if (size == 0)
        return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

} // namespace

extern "C" {

int zkfront_board_launcher(const char *self, char *buf, size_t size)
{
    const std::string launcher = FindBoardLauncher(self != nullptr ? self : "");
    Copy(buf, size, launcher);
    return launcher.empty() ? 0 : 1;
}

int zkfront_shell_word(const char *word, char *buf, size_t size)
{
    const std::string quoted = zkfront::ShellWord(word != nullptr ? word : "");
    Copy(buf, size, quoted);
    return static_cast<int>(quoted.size());
}

int zkfront_check_devices(const char *run_options, int argc, const char *const *argv, zkfront_devices *out)
{
    *out = zkfront_devices{};
    std::string missing;
    for (const std::string &m : zkfront::MissingChipDevices()) {
        missing += (missing.empty() ? "" : "; ") + m;
        out->missing++;
    }
    Copy(out->missing_text, sizeof out->missing_text, missing);
    if (out->missing == 0)
        return 0;

    std::vector<std::string> words;
    std::string self;
    if (argv != nullptr) {
        for (int i = 0; i < argc; i++)
            words.emplace_back(argv[i] != nullptr ? argv[i] : "");
        self = words.empty() ? std::string() : words[0];
    } else {
        words = OwnCommandLine();
        self = OwnExecutable();
    }
    const std::string launcher = FindBoardLauncher(self);
    out->board_installed = launcher.empty() ? 0 : 1;
    out->chip_host =
        launcher.empty() && zkfront::OnChipHostArchitecture() && std::getenv(zkfront::env::kBoardEmulator) == nullptr
        ? 1
        : 0;

    std::string line = (launcher.empty() ? std::string("zkboard") : zkfront::ShellWord(launcher)) + " run";
    if (run_options != nullptr && run_options[0] != '\0')
        line += std::string(" ") + run_options;
    line += " --";
    constexpr const char *kCut = " ...";
    for (const std::string &w : words) {
        const std::string next = " " + zkfront::ShellWord(w);
        if (line.size() + next.size() + std::strlen(kCut) >= sizeof out->run_line) {
            line += kCut;
            break;
        }
        line += next;
    }
    Copy(out->run_line, sizeof out->run_line, line);
    return out->missing;
}

void zkfront_say_devices(FILE *f, const char *program, const zkfront_devices *d)
{
    if (d->missing == 0)
        return;
    const std::string text = d->missing_text;
    for (size_t from = 0; from < text.size();) {
        size_t end = text.find("; ", from);
        if (end == std::string::npos)
            end = text.size();
        std::fprintf(f, "%s: %s\n", program, text.substr(from, end - from).c_str());
        from = end + 2;
    }
    if (d->chip_host) {
        std::fprintf(f, "%s: the slave chip's kernel drivers are not loaded on this machine\n", program);
        return;
    }
    std::fprintf(f,
                 "%s: this machine has no slave chip; on a development machine run it on the virtual board:\n"
                 "  %s\n",
                 program, d->run_line);
    if (!d->board_installed)
        std::fprintf(f, "%s: zkboard is not installed: it comes with the package %s (apt install %s)\n", program,
                     ZKFRONT_BOARD_PACKAGE, ZKFRONT_BOARD_PACKAGE);
}

int zkfront_devices_sentence(const zkfront_devices *d, char *buf, size_t size)
{
    std::string s;
    if (d->missing > 0) {
        s = std::string("no slave chip: ") + d->missing_text;
        if (d->chip_host)
            s += "; the slave chip's kernel drivers are not loaded";
        else
            s += std::string("; on a development machine run the program on the virtual board: ") + d->run_line;
    }
    Copy(buf, size, s);
    return static_cast<int>(s.size());
}

} // extern "C"
