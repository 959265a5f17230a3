#!/usr/bin/env bash
# Checks the layout of C++ files against .clang-format without changing them.
#   scripts/format-check.sh            every tracked *.h and *.cpp (fuzz corpora excluded)
#   scripts/format-check.sh FILE...    only these (e.g. the files a change touches)
# Exits non-zero and lists the differences when a file is not formatted.
# Fix a file with: clang-format -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format}
if ! command -v "$format" >/dev/null; then
  echo "format-check: $format not found (apt-get install clang-format)" >&2
  exit 2
fi

files=()
if [ $# -gt 0 ]; then
  for f in "$@"; do
    case "$f" in
      tests/fuzz/corpus/*) ;;
      *.h|*.cpp) [ -f "$f" ] && files+=("$f") ;;
    esac
  done
else
  while IFS= read -r -d '' f; do files+=("$f"); done \
    < <(git ls-files -z -- '*.h' '*.cpp' ':!:tests/fuzz/corpus/**')
fi
[ ${#files[@]} -eq 0 ] && { echo "format-check: no C++ files to check"; exit 0; }

if "$format" --dry-run -Werror --style=file "${files[@]}"; then
  echo "format-check: ${#files[@]} files formatted"
else
  echo "format-check: files above differ from .clang-format (fix: $format -i FILE)" >&2
  exit 1
fi
