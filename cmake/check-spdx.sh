#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Every tracked source, header, script and build file states its licence in an
# SPDX line near its top. Lists the files that do not and fails; cmake/spdx-sweep.sh
# adds the line.
# Usage: cmake/check-spdx.sh [TREE] (default: the tree this script is in)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
. "$(dirname "${BASH_SOURCE[0]}")/spdx-files.sh" 2>/dev/null || . cmake/spdx-files.sh

missing=0
checked=0
while IFS= read -r f; do
  checked=$((checked + 1))
  if ! head -n "$SPDX_LINES" "$f" | grep -qF "$SPDX_ID"; then
    echo "no SPDX line: $f"
    missing=$((missing + 1))
  fi
done < <(spdx_files)
if [ "$missing" -ne 0 ]; then
  echo "$missing of $checked files lack \"$SPDX_ID\" in their first $SPDX_LINES lines (cmake/spdx-sweep.sh adds it)"
  exit 1
fi
echo "SPDX: all $checked files carry \"$SPDX_ID\""
