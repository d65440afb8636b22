/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * One file that a front end writes (zkcam's pictures, the Python module's), put
 * under its name only when it is complete.
 *
 * A regular file (or a name that does not exist yet) is written unnamed, with
 * O_TMPFILE in its directory, and linked into place at the end, so that no name
 * is left behind however the process ends; where the filesystem cannot do that,
 * it is written under a short hidden temporary name beside it and renamed. Either
 * way the temporary name is short, so any name that can be created can also be
 * replaced. Anything else (a FIFO, a terminal, /dev/null, a pipe named by
 * /dev/stdout) is opened and written in place, as a shell redirection would. A
 * directory, or a link to nothing, is refused.
 *
 * The name is resolved one component at a time from a directory descriptor, and
 * the file is made, linked and renamed relative to the descriptor of its own
 * directory, so what was checked is what is written. On the way the kernel's
 * rules for sticky directories that everyone can write (such as /tmp) hold,
 * whatever the machine's settings:
 *   - a symbolic link, wherever it is on the path, is followed only where
 *     protected_symlinks would follow it: the link is the user's own, or its
 *     directory is not both sticky and writable by everyone, or the link belongs
 *     to that directory's owner;
 *   - another user's FIFO or regular file there is neither written nor replaced,
 *     as protected_fifos and protected_regular keep it, unless it is the
 *     directory owner's.
 * Otherwise the name is refused with the reason: nothing another user planted in
 * /tmp steers what is written. A link of /proc (a descriptor's, the process's)
 * is the kernel's own and is followed as the kernel resolves it.
 */
#ifndef ZK_OUTPUT_FILE_H
#define ZK_OUTPUT_FILE_H

#include <cstdio>
#include <string>

namespace zkfront {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { Discard(); }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    /* Why `path` cannot be written, or empty; `in_place` tells whether it would be
     * written in place (not a regular file), `stream` whether it is a character
     * device or a FIFO. Looks, creates nothing. */
    static std::string Check(const std::string &path, bool &in_place, bool &stream);

    /* Opens `path` for writing. Returns false with the reason. */
    bool Open(const std::string &path, std::string &err);

    /* A stream on the file, to be written and closed (fclose checked) before Place. */
    FILE *Stream(std::string &err);
    /* The open file itself (-1 before Open), for a writer of its own. */
    int Descriptor() const { return fd_; }

    bool InPlace() const { return in_place_; }

    /* Puts the written file under its name (atomically: a file it replaces is there
     * whole until then) and closes it. */
    bool Place(std::string &err);
    /* Closes the file and removes what was written under a temporary name. */
    void Discard();

    /* The errno value that the last failure's reason stands for (EACCES for a
     * refused link, FIFO or file; EISDIR for a directory). */
    int Error() const { return error_; }

private:
    template <typename F> std::string NewTemp(F make);

    std::string path_;     // as the user named it, for the reasons
    std::string dir_path_; // the directory it goes into, as a path without links
    std::string name_;     // its name there
    std::string temp_;     // the hidden temporary name there, when there is one
    int dir_ = -1;         // that directory (O_PATH)
    int fd_ = -1;
    int error_ = 0;
    bool in_place_ = false;
    bool unnamed_ = false;
};

/* A program that removes its temporary files on its way out (zkcam's guard) is told
 * of each name as it is made (`made`) and as it goes away or is placed (`gone`). */
void OnTemporaryNames(void (*made)(const std::string &), void (*gone)(const std::string &));

} // namespace zkfront

#endif
