/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * One file that zkcam writes, put under its name only when it is complete.
 *
 * A regular file (or a name that does not exist yet) is written unnamed, with
 * O_TMPFILE in its directory, and linked into place at the end, so that no name
 * is left behind however the process ends; where the filesystem cannot do that,
 * it is written under a hidden temporary name beside it and renamed. Anything
 * else (a FIFO, a terminal, /dev/null) is opened and written in place, as a shell
 * redirection would. A symbolic link is followed: its target is written and the
 * link stays. A directory, or a link to nothing, is refused.
 */
#ifndef ZK_TOOLS_OUTPUT_FILE_H
#define ZK_TOOLS_OUTPUT_FILE_H

#include <cstdio>
#include <string>

namespace zktools {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { Discard(); }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    /* Why `path` cannot be written, or empty; `in_place` tells whether it would be
     * written in place (not a regular file). Looks, creates nothing. */
    static std::string Check(const std::string &path, bool &in_place);

    /* Opens `path` for writing. `unnamed` allows O_TMPFILE (each such file keeps a
     * descriptor open until Place). Returns false with the reason. */
    bool Open(const std::string &path, std::string &err, bool unnamed = true);

    /* A stream on the file, to be written and closed (fclose checked) before Place. */
    FILE *Stream(std::string &err);

    bool InPlace() const { return in_place_; }

    /* Puts the written file under its name. With keep_old, a regular file that it
     * replaces is kept under a hidden name until Undo or Forget. */
    bool Place(std::string &err, bool keep_old = false);
    /* Takes a placed file away again and brings back the one it replaced. */
    void Undo();
    /* Removes the replaced file that Place(keep_old) kept. */
    void Forget();
    /* Closes the file and removes what was written under a temporary name. */
    void Discard();

private:
    std::string path_;   // as the user named it, for the reasons
    std::string target_; // where it goes: path_, or where its links lead
    std::string temp_;   // the hidden temporary name, when there is one
    std::string old_;    // the replaced file, kept by Place(keep_old)
    int fd_ = -1;
    bool in_place_ = false;
    bool unnamed_ = false;
    bool placed_ = false;
};

} // namespace zktools

#endif
