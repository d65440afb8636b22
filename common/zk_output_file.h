/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * One file that a front end writes (zkcam's pictures), put under its name only
 * when it is complete.
 *
 * A regular file (or a name that does not exist yet) is written unnamed, with
 * O_TMPFILE in its directory, and linked into place at the end, so that no name
 * is left behind however the process ends; where the filesystem cannot do that,
 * it is written under a short hidden temporary name beside it and renamed. Either
 * way the temporary name is short, so any name that can be created can also be
 * replaced. Anything else (a FIFO, a terminal, /dev/null) is opened and written in
 * place, as a shell redirection would. A directory, or a link to nothing, is
 * refused.
 *
 * A symbolic link is followed (its target is written and the link stays) only
 * where the kernel's protected_symlinks rule would follow it, whatever the
 * machine's setting: the link is the user's own, or its directory is not both
 * sticky and writable by everyone, or the link belongs to that directory's owner.
 * Otherwise it is refused with the reason: a link another user planted in /tmp
 * never steers what zkcam writes. (Links among the directories above the name
 * are left to the kernel's own rule.)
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

    bool InPlace() const { return in_place_; }

    /* Puts the written file under its name (atomically: a file it replaces is there
     * whole until then) and closes it. */
    bool Place(std::string &err);
    /* Closes the file and removes what was written under a temporary name. */
    void Discard();

private:
    std::string path_;   // as the user named it, for the reasons
    std::string target_; // where it goes: path_, or where its links lead
    std::string temp_;   // the hidden temporary name, when there is one
    int fd_ = -1;
    bool in_place_ = false;
    bool unnamed_ = false;
};

/* A program that removes its temporary files on its way out (zkcam's guard) is told
 * of each name as it is made (`made`) and as it goes away or is placed (`gone`). */
void OnTemporaryNames(void (*made)(const std::string &), void (*gone)(const std::string &));

} // namespace zkfront

#endif
