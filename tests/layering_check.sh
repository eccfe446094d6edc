#!/usr/bin/env bash
# The library's floor plan, checked on its sources: each file includes only headers of its own layer or
# of the layers below it, and no installed header includes an internal/ one.
#   0 common   1 config (setup/address) and crypto   2 store   3 program (setup/setup, setup/main)
set -euo pipefail
root=$1
cd "$root"

layer_of() {
  case $1 in
    common/*) echo 0 ;;
    setup/address.* | setup/internal/config*) echo 1 ;;
    crypto/*) echo 1 ;;
    store/*) echo 2 ;;
    setup/* | quorvel.hpp | quorvel/*) echo 3 ;;
    *) echo unknown ;;
  esac
}

failures=0
while IFS= read -r file; do
  own=$(layer_of "$file")
  while IFS= read -r line; do
    kind=${line:0:1}
    included=${line:1}
    # A project header, however it is named: "x" relative to the including file or to the source root,
    # <x> relative to the source root; each normalised, so that "common/../store/x.hpp" is store's.
    # Anything else (system headers, the generated version header) is not the project's.
    target=
    if [ "$kind" = '"' ] && [ -e "$(dirname "$file")/$included" ]; then
      target=$(realpath -m --relative-to=. "$(dirname "$file")/$included")
    elif [ -e "$included" ]; then
      target=$(realpath -m --relative-to=. "$included")
    fi
    [ -n "$target" ] || continue
    theirs=$(layer_of "$target")
    if [ "$theirs" = unknown ]; then
      echo "$file includes $included, which belongs to no layer"
      failures=$((failures + 1))
      continue
    fi
    if [ "$theirs" -gt "$own" ]; then
      echo "$file includes $included, a header of a higher layer"
      failures=$((failures + 1))
    fi
    case $file in */internal/*) ;; *.hpp)
      case $target in */internal/*)
        echo "$file is an installed header and includes the internal header $included"
        failures=$((failures + 1)) ;;
      esac ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/"\1/p; s/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/<\1/p' "$file")
done < <(find common crypto store setup -name '*.hpp' -o -name '*.cpp'; echo quorvel.hpp)

if [ "$failures" -ne 0 ]; then
  echo "layering: $failures include(s) against the floor plan"
  exit 1
fi
echo "layering: every include points down or across"
