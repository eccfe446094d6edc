#!/usr/bin/env bash
# The library's floor plan, checked on its sources: each file includes only headers of its own layer or
# of the layers it is built on, and no installed header includes an internal/ one.
#   common    common/
#   config    setup/address.*                                  on common
#   crypto    crypto/                                          on common
#   store     store/                                           on common, config and crypto
#   program   setup/ (all but setup/address.*), quorvel.hpp     on all of them
# setup/ is the one folder that holds two layers: the configuration reader, below the store, and the
# program. The build refuses the same includes (each layer compiles against an include root that holds
# only what it may use, see CMakeLists.txt); this check also follows includes relative to the including
# file, which no include path can refuse.
set -euo pipefail
root=$1
cd "$root"

layer_of() {
  case $1 in
    common/*) echo common ;;
    setup/address.*) echo config ;;
    crypto/*) echo crypto ;;
    store/*) echo store ;;
    setup/* | quorvel.hpp) echo program ;;
    *) echo unknown ;;
  esac
}

# The layers whose headers a layer's files may include: its own and those it is built on.
usable_from() {
  case $1 in
    common) echo common ;;
    config) echo common config ;;
    crypto) echo common crypto ;;
    store) echo common config crypto store ;;
    program) echo common config crypto store program ;;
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
    case " $(usable_from "$own") " in *" $theirs "*) ;; *)
      echo "$file includes $included, a header of the $theirs layer, which the $own layer may not use"
      failures=$((failures + 1)) ;;
    esac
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
echo "layering: every include points into its own layer or one it is built on"
