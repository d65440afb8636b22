#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Adds the SPDX licence line at the top of every tracked file that lacks it (the
# files cmake/check-spdx.sh checks): after a shebang line, as a /* */ comment in
# C and C++, as a # comment elsewhere. Files that have it are left as they are.
# Usage: cmake/spdx-sweep.sh [TREE] (default: the tree this script is in)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
. "$(dirname "${BASH_SOURCE[0]}")/spdx-files.sh" 2>/dev/null || . cmake/spdx-files.sh

added=0
while IFS= read -r f; do
  head -n "$SPDX_LINES" "$f" | grep -qF "$SPDX_ID" && continue
  line="$(spdx_comment "$f")"
  tmp="$(mktemp "$f.spdx.XXXXXX")"
  if [ "$(head -c 2 "$f")" = "#!" ]; then
    { head -n 1 "$f"; printf '%s\n' "$line"; tail -n +2 "$f"; } >"$tmp"
  else
    { printf '%s\n' "$line"; cat "$f"; } >"$tmp"
  fi
  chmod --reference="$f" "$tmp"
  mv "$tmp" "$f"
  echo "added: $f"
  added=$((added + 1))
done < <(spdx_files)
echo "SPDX line added to $added files"
