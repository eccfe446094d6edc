#!/usr/bin/env bash
# Builds the Debian package of the built tree (cpack -G DEB, output outside the build directory) and checks
# it: exactly the files an installation into /usr puts there (program, manual page, library, public
# headers, CMake package, quorvel.pc; no internal header), its name and version, and its dependencies
# (the shared libraries found by dpkg-shlibdeps and the development packages the library's users need).
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
debs=("$work"/package/*.deb)
[ "${#debs[@]}" = 1 ] || { echo "expected one package, found ${#debs[@]}"; exit 1; }
deb=${debs[0]}

# The package's files against an installation of the same tree into /usr, staged under $work/tree.
DESTDIR="$work/tree" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/tree" && find . ! -type d | sort) > "$work/installed"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort > "$work/packaged"
if ! diff -u "$work/installed" "$work/packaged"; then
  echo "the package does not hold exactly what an installation holds"; exit 1
fi
for file in ./usr/bin/quorvel-setup ./usr/share/man/man1/quorvel-setup.1 ./usr/include/quorvel/quorvel.hpp \
            ./usr/include/quorvel/store/session.hpp ./usr/include/quorvel/version.hpp \
            ./usr/lib/cmake/quorvel/quorvelConfig.cmake ./usr/lib/cmake/quorvel/quorvelConfigVersion.cmake \
            ./usr/lib/pkgconfig/quorvel.pc; do
  grep -qxF "$file" "$work/packaged" || { echo "the package lacks $file"; exit 1; }
done
grep -qE '^\./usr/lib/libquorvel\.(a|so\.[0-9]+)$' "$work/packaged" || { echo "the package lacks the library"; exit 1; }
if grep -n '/internal/' "$work/packaged"; then
  echo "the package holds internal headers"; exit 1
fi

version=$(sed -n 's/^project(quorvel VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
[ "$(dpkg-deb -f "$deb" Package)" = quorvel ] || { echo "wrong package name"; exit 1; }
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "the package names another version"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' > "$work/depends"
for package in libc6 libstdc++6 libsqlite3-0 libssl3 libsqlitecpp-dev libsqlite3-dev libssl-dev; do
  grep -qxF "$package" "$work/depends" || { echo "the package does not depend on $package: $depends"; exit 1; }
done
echo "package check passed: $(basename "$deb"), $(wc -l < "$work/packaged") files"
