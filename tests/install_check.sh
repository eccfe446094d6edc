#!/usr/bin/env bash
# Installs the built tree the way the README says and builds programs against the installed package only:
# the README's CMake project and pkg-config line exactly as printed there (for a prefix outside the default
# search paths, with no C++ standard set by the consumer and without nlohmann-json), both examples through
# find_package, the server loop of its "Threads and processes" section, and programs that check the version
# header, the public settings and an uncaught Fatal, and that the library's own calls are not installed.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The README's code blocks of the given kind in one of its sections ("Using the library" unless named), the
# Nth of them.
readme_block() {
  awk -v kind="$1" -v want="$2" -v section="## ${3:-Using the library}" '
    /^## / { inside = ($0 == section) }
    inside && /^```/ { if (open) { open = 0; next } if ($0 == "```" kind) { open = (++n == want); next } }
    open { print }' "$source/README.md"
}

# Installed as the README says, into $HOME/.local with HOME pointing here; its environment lines are kept
# for every later step.
export HOME=$work
prefix=$HOME/.local
mkdir "$work/checkout"
ln -s "$build" "$work/checkout/build"
readme_block sh 1 > "$work/install.sh"
grep -q 'cmake --install build' "$work/install.sh"
(cd "$work/checkout" && bash -euo pipefail "$work/install.sh" >/dev/null)
# shellcheck disable=SC1091
source <(grep '^export ' "$work/install.sh")

test -f "$prefix/share/man/man1/quorvel-setup.1"
test -f "$prefix/lib/cmake/quorvel/quorvelConfigVersion.cmake"
# quorvel.pc says which kind of library is installed beside it.
if [ -e "$prefix/lib/libquorvel.so" ]; then kind=shared; else kind=static; fi
grep -q "^# quorvel is a $kind library" "$prefix/lib/pkgconfig/quorvel.pc" ||
  { echo "quorvel.pc does not say that the library is $kind"; exit 1; }
if find "$prefix/include" -path '*/internal/*' | grep .; then
  echo "internal headers are installed"; exit 1
fi
# Users of the CMake package get include/ on their path, as pkg-config gives it, not include/quorvel/.
if grep -nE '_IMPORT_PREFIX\}/include/quorvel' "$prefix"/lib/cmake/quorvel/*.cmake; then
  echo "the CMake package puts include/quorvel on its users' include path"; exit 1
fi
if grep -rnE '#include *[<"](openssl/|sqlite3|SQLiteCpp/|nlohmann/)' "$prefix/include"; then
  echo "public headers include OpenSSL, SQLite or nlohmann-json headers"; exit 1
fi
if grep -nE '^[^#]*nlohmann' "$prefix"/lib/cmake/quorvel/*.cmake; then
  echo "the CMake package still requires nlohmann-json"; exit 1
fi

# The README's CMake project and its program, as printed.
mkdir "$work/app"
readme_block cmake 1 > "$work/app/CMakeLists.txt"
readme_block cpp 1 > "$work/app/app.cpp"
if grep -nE 'CMAKE_CXX_STANDARD|cxx_std' "$work/app/CMakeLists.txt"; then
  echo "the README's CMake project sets a C++ standard itself"; exit 1
fi
cmake -S "$work/app" -B "$work/app/build" --no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON >/dev/null
cmake --build "$work/app/build" >/dev/null

# The README's pkg-config line, as printed, run where app.cpp is.
readme_block sh 2 > "$work/pkg-config.sh"
grep -q 'pkg-config' "$work/pkg-config.sh"
(cd "$work/app" && bash -euo pipefail "$work/pkg-config.sh")
test -x "$work/app/app"

# A node, then the client example (place_item) and the server example (keep_shared) on it.
cmake -S "$source/examples" -B "$work/example" --no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON >/dev/null
cmake --build "$work/example" >/dev/null
mkdir "$work/node"
cd "$work/node"
"$prefix/bin/quorvel-setup" >/dev/null
peer_key=$(cat "$source/tests/data/test_key_2048.public")
output=$("$work/example/place_item" "$prefix/bin" "$source/tests/data/test_key_2048.public" 10.0.0.7 17001 report)
echo "$output"
document="{\"ip\": \"10.0.0.7\", \"port\": \"17001\", \"rsa_pub\": \"$peer_key\"}"
expected="Got new node, insert it: INSERT new node:  10.0.0.7 17001 ${peer_key: -20}
address string: $document
Store the address
address record: $document (signature verified)
Owned data: 1
<Name>      <Original file/folder name>  <actual plinkets / wanted plinkets>  
[report] report.txt 1/10
name id  nodeid  version   tries/fails [%]   <last successful plinket connection>
report : 1 1 1 0/0 --- 0
Own files: 54 bytes"
[ "$output" = "$expected" ] || { echo "unexpected place_item output"; exit 1; }
test "$(stat -c %s data/local/report.aes)" = 54  # the content, its 16-byte header and its 16-byte tag

printf 'shared content\n' > "$work/shared.txt"
output=$("$work/example/keep_shared" "$prefix/bin" "$source/tests/data/test_key_2048.public" notes "$work/shared.txt")
echo "$output"
expected="Kept notes in data/1/notes
Number of shared data: 1   Total size:15 bytes
Shared files: 15 bytes, own files: 54 bytes"
[ "$output" = "$expected" ] || { echo "unexpected keep_shared output"; exit 1; }
cmp data/1/notes "$work/shared.txt"

# The README's program runs on the node: the peer is known, the item is placed once more.
"$work/app/app" "$prefix/bin" "$peer_key" >/dev/null

# One-file programs through pkg-config: the version header, and a Fatal that nothing catches, which must
# end the process with its own status (-2: 254) after its line, not abort.
cat > "$work/one.cpp" <<'CPP'
#include <quorvel/quorvel.hpp>
#include <quorvel/version.hpp>
#include <iostream>
int main() {
  quorvel::set_store_busy_timeout(std::chrono::seconds(5));  // the public settings compile
  quorvel::set_line_sink([](std::string_view) {});
  quorvel::set_line_sink([](quorvel::LineKind, std::string_view) {});
  quorvel::set_line_sink(nullptr);
  quorvel::CipherHelper cipher;
  std::cout << quorvel::to_hex(quorvel::_sha(std::string_view("abc"))).size() << " " << cipher.aes_key().size()
            << " " << quorvel::kVersionString << " " << QUORVEL_VERSION_MAJOR << "." << QUORVEL_VERSION_MINOR
            << "." << QUORVEL_VERSION_PATCH << "\n";
}
CPP
cat > "$work/uncaught.cpp" <<'CPP'
#include <quorvel/quorvel.hpp>
int main(int, char** argv) {
  quorvel::set_program_directory(argv[1]);
  quorvel::flush_owned_data();  // no store there
}
CPP
flags=$(pkg-config --cflags --libs quorvel)
version=$(sed -n 's/^project(quorvel VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
g++ "$work/one.cpp" -o "$work/one" $flags
[ "$("$work/one")" = "128 32 $version $version" ] || { echo "pkg-config program failed"; exit 1; }
[ "$("$prefix/bin/quorvel-setup" --version)" = "quorvel-setup $version" ] || { echo "wrong --version"; exit 1; }
grep -q "\"quorvel $version\"" "$prefix/share/man/man1/quorvel-setup.1" || { echo "the manual page names another version"; exit 1; }
g++ "$work/uncaught.cpp" -o "$work/uncaught" $flags
# The library's own calls are not in the installed headers: none of these compiles against them.
for call in 'quorvel::say("x")' 'quorvel::say(quorvel::LineKind::kError, "x")' 'quorvel::flush_output()' \
            'quorvel::fail(-4, "x")' 'quorvel::set_store_lock_timeout(std::chrono::seconds(1))'; do
  printf '#include <quorvel/quorvel.hpp>\nint main() { %s; }\n' "$call" > "$work/internal.cpp"
  if g++ -fsyntax-only "$work/internal.cpp" $(pkg-config --cflags quorvel) 2>/dev/null; then
    echo "$call compiles against the installed headers"; exit 1
  fi
done

# The README's Recipes, as printed, compile against the installed headers: each fragment inside a function
# whose parameters are the values it names.
recipe_params=(
  "const std::string& name, const std::string& file_name, const quorvel::Bytes& content"
  "std::int64_t plinket_id, std::int64_t nodeid, bool answered"
  "const std::string& name, const std::string& original_file_name, const std::string& publisher_key"
)
for n in 1 2 3; do
  { printf '#include <quorvel/quorvel.hpp>\nvoid recipe(%s) {\n' "${recipe_params[$((n - 1))]}"
    readme_block cpp "$n" "Recipes"
    printf '}\n'; } > "$work/recipe$n.cpp"
  g++ -std=c++20 -fsyntax-only -Wno-unused-variable "$work/recipe$n.cpp" $(pkg-config --cflags quorvel) ||
    { echo "the README's Recipes block $n does not compile"; exit 1; }
done

# The README's server loop, as printed, on the node: one session, only error and warning lines kept.
readme_block cpp 1 "Threads and processes" > "$work/server.cpp"
grep -q 'quorvel::Session' "$work/server.cpp"
g++ "$work/server.cpp" -o "$work/server" $flags
output=$(printf '%s ok\n%s failed\nunknown ok\n' "$peer_key" "$peer_key" |
         "$work/server" "$prefix/bin" 2>"$work/server.err")
[ "$output" = $'recorded\nrecorded\nunknown peer' ] || { echo "server loop: $output"; exit 1; }
[ ! -s "$work/server.err" ] || { echo "server loop wrote errors:"; cat "$work/server.err"; exit 1; }
mkdir "$work/no-store"
set +e
"$work/server" "$work/no-store" </dev/null 2>"$work/server.err"
status=$?
set -e
[ "$status" = 254 ] || { echo "server loop without a store ended with $status, not 254"; exit 1; }
[ "$(cat "$work/server.err")" = "The database does not exist. Try using generate_database" ] ||
  { echo "server loop without a store: $(cat "$work/server.err")"; exit 1; }
mkdir "$work/empty"
set +e
output=$("$work/uncaught" "$work/empty")
status=$?
set -e
[ "$status" = 254 ] || { echo "an uncaught Fatal ended with $status, not 254"; exit 1; }
[ "$output" = "The database does not exist. Try using generate_database" ] || { echo "uncaught Fatal: $output"; exit 1; }
echo "install check passed"
