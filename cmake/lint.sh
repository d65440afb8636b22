#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The linters over every tracked Python file (flake8, configured in .flake8) and
# every shell script (shellcheck, configured in .shellcheckrc). Lists what they
# find and fails when they find anything.
# Usage: cmake/lint.sh [TREE] (default: the tree this script is in)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

python=()
shell=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] || continue
  case "$f" in
    *.py | *.pyi) python+=("$f") ;;
    *.sh) shell+=("$f") ;;
    *)
      # Other scripts are known by their shebang.
      first=$(head -n 1 "$f" | tr -d '\0')
      case "$first" in
        '#!'*python*) python+=("$f") ;;
        '#!'*/sh | '#!'*/bash | '#!'*' sh' | '#!'*' bash') shell+=("$f") ;;
      esac ;;
  esac
done < <(git ls-files -z)

status=0
flake8 "${python[@]}" || status=1
shellcheck "${shell[@]}" || status=1
[ "$status" = 0 ] && echo "lint: ${#python[@]} Python files, ${#shell[@]} shell scripts, nothing found"
exit "$status"
