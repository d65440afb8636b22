/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The files a launcher makes for the layers it starts: a recording's directory,
 * the files in it, a trace file the user names and the files made beside it.
 * Traces and recordings hold message bodies and pictures, and the launcher may
 * run as root with its files in a shared directory such as /tmp, so nothing
 * another user planted there decides where they go:
 *   - a recording's directory is a new one, or one of the user's own that no one
 *     else may write;
 *   - every file in it, and every file made beside a file the user named, is new
 *     (O_EXCL, no link followed), and a stale one of the user's own is removed
 *     first;
 *   - a name is resolved one component at a time from a directory descriptor,
 *     and every link on it, to a directory as at the end, is followed, and a
 *     file of another user that is there is written, only where the kernel's
 *     own rules for shared directories (fs.protected_symlinks,
 *     fs.protected_regular) would allow it; nothing is made before the whole
 *     name is accepted, and what is made is made relative to the descriptor of
 *     its directory;
 *   - a trace goes only into a regular file: a FIFO is never opened;
 *   - directories are made 0700 and files 0600, whatever the umask.
 * Each function says what is wrong in `why` (a line without the program's name).
 */
#ifndef ZKLAUNCH_FILES_H
#define ZKLAUNCH_FILES_H

#include <sys/types.h>

#include <string>

namespace zklaunch {

/* An open directory (close-on-exec) and its absolute path, for the layers. */
struct Dir {
    int fd = -1;
    std::string path;
    Dir() = default;
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    ~Dir();
};

/* The recording's directory `path`: made (0700) when it is missing, else one that
 * belongs to this user and that neither the group nor others may write. */
bool own_directory(const std::string &path, Dir &dir, std::string &why);
/* The same for `name` in dir (a chip's recording in its own directory). */
bool own_directory_at(const Dir &parent, const std::string &name, Dir &dir, std::string &why);

/* Removes `name` from dir if it is there (a file, or an empty directory); true
 * when it is gone. */
bool remove_at(const Dir &dir, const std::string &name);

/* A new file `name` in dir, opened with `flags` (O_WRONLY, O_RDWR, O_APPEND...):
 * whatever of the user's own is there is removed first, then the file is made
 * exclusively, no link followed, mode exactly `mode`. Its descriptor
 * (close-on-exec), or -1. */
int new_file_at(const Dir &dir, const std::string &name, int flags, mode_t mode, std::string &why);

/* The file the user names for a trace, opened for appending and empty: made 0600
 * when it is missing, else a regular file emptied, as the kernel's rules allow.
 * Its descriptor (close-on-exec) and absolute path, or -1. */
int user_file(const std::string &path, std::string &abs, std::string &why);

/* A new file beside the one at the absolute path `file` (file + suffix), as
 * new_file_at makes one, in the directory reached as any name is; its path in
 * `beside`. */
int new_file_beside(const std::string &file, const std::string &suffix, int flags, mode_t mode, std::string &beside,
                    std::string &why);

/* A new file of the launcher's own in the directory `dir` (reached as any name is),
 * named `prefix` and six random characters, made exclusively, no link followed,
 * mode 0600, as mkstemp makes one: its descriptor (close-on-exec) and absolute
 * path, or -1. */
int new_temp_file(const std::string &dir, const std::string &prefix, std::string &path, std::string &why);

} // namespace zklaunch

#endif // ZKLAUNCH_FILES_H
