# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash
# What the SPDX check and the sweep share: which tracked files carry the licence
# line, and in which comment syntax. Sourced by check-spdx.sh and spdx-sweep.sh
# from the top of a git tree.

SPDX_ID="SPDX-License-Identifier: LGPL-2.1-or-later"
# The line must be within the first SPDX_LINES lines (after a shebang, an
# encoding line or a C++ module line).
# shellcheck disable=SC2034 # read by the scripts that source this file
SPDX_LINES=3

# spdx_files: every tracked source, header, script and build file, one a line.
spdx_files() {
  git ls-files -z | while IFS= read -r -d '' f; do
    [ -f "$f" ] || continue
    case "$f" in
      *.c | *.cpp | *.h | *.hpp | *.cmake | */CMakeLists.txt | CMakeLists.txt | *.sh | *.py | *.in \
        | Makefile | */Makefile | debian/rules)
        printf '%s\n' "$f" ;;
      *)
        # Other scripts are known by their shebang.
        [ "$(head -c 2 "$f" | tr -d '\0')" = "#!" ] && printf '%s\n' "$f" ;;
    esac
  done
}

# spdx_comment FILE: the licence line as a comment of the file's language.
spdx_comment() {
  local name="${1%.in}"
  case "$name" in
    *.c | *.cpp | *.h | *.hpp) printf '/* %s */\n' "$SPDX_ID" ;;
    *) printf '# %s\n' "$SPDX_ID" ;;
  esac
}
