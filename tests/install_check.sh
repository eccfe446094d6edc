#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and builds programs against the installed package only:
# the example through find_package, and a one-file program through pkg-config.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/share/man/man1/quorvel-setup.1"
test -f "$prefix/lib/cmake/quorvel/quorvelConfigVersion.cmake"
if grep -rnE '#include *[<"](openssl/|sqlite3|SQLiteCpp/)' "$prefix/include"; then
  echo "public headers include OpenSSL or SQLite headers"; exit 1
fi

# The example, against the package.
cmake -S "$source/examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example" >/dev/null
mkdir "$work/node"
(cd "$work/node" && "$prefix/bin/quorvel-setup" >/dev/null)
output=$("$work/example/place_item" "$prefix/bin" "$source/tests/data/test_key_2048.public" 10.0.0.7 17001 report)
echo "$output"
peer_key=$(cat "$source/tests/data/test_key_2048.public")
expected="Got new node, insert it: INSERT new node:  10.0.0.7 17001 ${peer_key: -20}
address string: {\"ip\": \"10.0.0.7\", \"port\": \"17001\", \"rsa_pub\": \"$peer_key\"}
Store the address
Owned data: 1
<Name>      <Original file/folder name>  <actual plinkets / wanted plinkets>  
[report] report.txt 1/10
name id  nodeid  version   tries/fails [%]   <last successful plinket connection>
report : 1 1 1 0/0 --- 0"
[ "$output" = "$expected" ] || { echo "unexpected example output"; exit 1; }

# A one-file program through pkg-config.
cat > "$work/one.cpp" <<'CPP'
#include <quorvel/quorvel.hpp>
#include <iostream>
int main() {
  quorvel::CipherHelper cipher;
  std::cout << quorvel::to_hex(quorvel::_sha(std::string_view("abc"))).size() << " " << cipher.aes_key().size() << "\n";
}
CPP
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs quorvel)
g++ "$work/one.cpp" -o "$work/one" $flags
[ "$("$work/one")" = "128 32" ] || { echo "pkg-config program failed"; exit 1; }
# The example in the README, as a user would copy it.
sed -n '/^```cpp$/,/^```$/p' "$source/README.md" | sed '1d;$d' > "$work/readme.cpp"
g++ "$work/readme.cpp" -o "$work/readme" $flags
echo "install check passed"
