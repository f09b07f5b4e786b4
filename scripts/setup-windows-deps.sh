#!/usr/bin/env bash
# Cross-builds the Windows build's libraries (static, x86-64, mingw-w64 with posix threads) from
# Debian source packages into one prefix at a fixed path, keyed by a manifest of the source
# package versions, the toolchain, this script and its patches. Same key: nothing to do.
#
#   usage: scripts/setup-windows-deps.sh        (prints the prefix on its last line)
#   env:   BRIM_WINDOWS_DEPS (default /opt/brim-windows-deps), JOBS (default: processors)
#
# One progress line per library with its time; a failing library's full output is in the log the
# failure names.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=${BRIM_WINDOWS_DEPS:-/opt/brim-windows-deps}
prefix=$root/prefix
work=$root/work
logs=$root/logs
jobs=${JOBS:-$(nproc)}
host=x86_64-w64-mingw32
patches=$here/windows-deps
key_file=$prefix/share/brim-windows-deps.key

# Source packages; the versions are whatever the deb-src entries hold, as for the Linux packages.
source_packages=(zlib openssl abseil protobuf c-ares re2 grpc curl ldns cpp-httplib)
host_packages=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 cmake
  ninja-build make perl patch dpkg-dev protobuf-compiler protobuf-compiler-grpc unicode-data
  python3 python3-six libasio-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev)

say() { echo "windows-deps: $*"; }

as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }

install_host_packages() {
  local missing=()
  for pkg in "${host_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) && return 0
  say "installing ${missing[*]}"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# bookworm main and bookworm-security, so OpenSSL and c-ares carry the Linux packages' fixes.
add_source_entries() {
  local list=/etc/apt/sources.list.d/brim-deb-src.sources
  [[ -f $list ]] && apt-get source --print-uris zlib >/dev/null 2>&1 && return 0
  say "adding deb-src entries ($list)"
  as_root tee "$list" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  as_root apt-get update -qq
}

# The .dsc a package name (or name/suite) would be fetched as ("openssl_3.0.22-1~deb12u2.dsc").
source_dsc() {
  apt-get source --print-uris "$1" 2>/dev/null | awk '$2 ~ /\.dsc$/ { print $2; exit }'
}

# Fetches each source package once into $root/sources (kept across builds) and lists the chosen
# .dsc per package. The newest version first; where this machine's mirror lacks it, bookworm's own,
# said on the terminal and recorded in the manifest.
fetch_sources() {
  local sources=$root/sources pkg dsc newest all_newest
  mkdir -p "$sources"
  : >"$sources/chosen.txt"
  # One question for every package's newest .dsc (asking one by one costs ~10 s).
  all_newest=$(apt-get source --print-uris "${source_packages[@]}" 2>/dev/null |
    awk '$2 ~ /\.dsc$/ { print $2 }')
  for pkg in "${source_packages[@]}"; do
    # A newest version this mirror lacked before is not asked for again.
    newest=$(grep -m1 "^${pkg}_" <<<"$all_newest" || true)
    if [[ -f $sources/missing.txt ]] && grep -qxF "$newest" "$sources/missing.txt"; then
      dsc=$(source_dsc "$pkg/bookworm")
      if [[ -f $sources/$dsc ]]; then
        say "$pkg: the mirror lacks the newest source; using $dsc"
        echo "$pkg $dsc" >>"$sources/chosen.txt"
        continue
      fi
    fi
    for wanted in "$pkg" "$pkg/bookworm"; do
      dsc=$(source_dsc "$wanted")
      [[ -n $dsc ]] || continue
      if [[ -f $sources/$dsc ]] ||
        (cd "$sources" && apt-get source --download-only "$wanted" >>"$logs/sources.log" 2>&1); then
        if [[ $wanted != "$pkg" ]]; then
          say "$pkg: the mirror lacks the newest source; using $dsc"
          echo "$newest" >>"$sources/missing.txt"
        fi
        echo "$pkg $dsc" >>"$sources/chosen.txt"
        continue 2
      fi
    done
    say "no source package could be fetched for $pkg; see $logs/sources.log"
    exit 1
  done
}

manifest() {
  echo "# source packages"
  cut -d' ' -f2 "$root/sources/chosen.txt"
  echo "# header-only and toolchain packages"
  dpkg-query -W -f '${Package} ${Version}\n' "${host_packages[@]}"
  echo "# script and patches"
  sha256sum "$here/setup-windows-deps.sh" "$patches"/*.patch | awk '{ print substr($1, 1, 16), $2 }' | sed "s|$here/||"
}

write_toolchain() {
  cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_AR /usr/bin/$host-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/$host-ranlib CACHE FILEPATH "")
# Libraries and headers from the prefix only; programs (protoc, the gRPC plugin) from the host.
set(CMAKE_FIND_ROOT_PATH $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# The unpacked source folder of a package (dpkg-source applied Debian's patches).
src_of() { echo "$work/src/$1"; }

cmake_project() { # name source args...
  local name=$1 source=$2
  shift 2
  cmake -S "$source" -B "$work/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DCMAKE_CXX_STANDARD=17 "$@"
  cmake --build "$work/build/$name" -j "$jobs"
  cmake --install "$work/build/$name"
}

build_zlib() {
  # The +dfsg tarball has no win32 makefile; zlib's configure takes a mingw CHOST.
  cp -a "$(src_of zlib)" "$work/build/zlib"
  cd "$work/build/zlib"
  CHOST=$host CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib CFLAGS=-O2 \
    ./configure --static --prefix="$prefix" --libdir="$prefix/lib" --includedir="$prefix/include"
  make -j "$jobs" libz.a
  make install
}

build_openssl() {
  mkdir -p "$work/build/openssl"
  cd "$work/build/openssl"
  # The built-in folders are this machine's paths, which on Windows name a folder on the current
  # drive that any user may create: never load a configuration file from there on our own.
  "$(src_of openssl)/Configure" mingw64 no-shared no-tests no-autoload-config \
    --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl"
  make -j "$jobs"
  make install_sw
}

build_abseil() {
  cmake_project abseil "$(src_of abseil)" -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_TESTING=OFF
}

build_protobuf() {
  # The library only: code is generated by the host's protoc of the same version.
  cmake_project protobuf "$(src_of protobuf)" -Dprotobuf_BUILD_TESTS=OFF \
    -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=ON \
    -DZLIB_ROOT="$prefix"
}

build_cares() {
  local source
  source=$(src_of c-ares)
  patch -d "$source" -p1 --forward -s <"$patches/c-ares-inaddrsz.patch"
  cmake_project cares "$source" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
    -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON
}

build_re2() {
  # The +dfsg tarball drops three generated Unicode tables: made again with re2's own scripts.
  local source
  source=$(src_of re2)
  (
    cd "$source"
    [[ -s re2/perl_groups.cc ]] || perl re2/make_perl_groups.pl >re2/perl_groups.cc
    [[ -s re2/unicode_casefold.cc ]] || python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
    [[ -s re2/unicode_groups.cc ]] || python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
  )
  cmake_project re2 "$source" -DRE2_BUILD_TESTING=OFF
}

build_grpc() {
  # Its libraries without TLS are about a third of its compile time, and nothing links them.
  local source
  source=$(src_of grpc)
  patch -d "$source" -p1 --forward -s <"$patches/grpc-no-unsecure.patch"
  cmake_project grpc "$source" -DgRPC_INSTALL=ON -DgRPC_BUILD_TESTS=OFF \
    -DgRPC_BUILD_CODEGEN=ON -DgRPC_BUILD_CSHARP_EXT=OFF -DgRPC_BUILD_GRPC_CPP_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_CSHARP_PLUGIN=OFF -DgRPC_BUILD_GRPC_NODE_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_OBJECTIVE_C_PLUGIN=OFF -DgRPC_BUILD_GRPC_PHP_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_PYTHON_PLUGIN=OFF -DgRPC_BUILD_GRPC_RUBY_PLUGIN=OFF \
    -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package -DgRPC_PROTOBUF_PROVIDER=package \
    -DgRPC_PROTOBUF_PACKAGE_TYPE=CONFIG -Dprotobuf_MODULE_COMPATIBLE=ON \
    -DProtobuf_PROTOC_EXECUTABLE=/usr/bin/protoc -DgRPC_RE2_PROVIDER=package \
    -DgRPC_SSL_PROVIDER=package -DgRPC_ZLIB_PROVIDER=package -DgRPC_BENCHMARK_PROVIDER=none \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=TRUE -DZLIB_ROOT="$prefix" \
    -D_gRPC_PROTOBUF_PROTOC_EXECUTABLE=/usr/bin/protoc -D_gRPC_CPP_PLUGIN=/usr/bin/grpc_cpp_plugin
}

build_curl() {
  # OpenSSL only; nothing the service does not use (LDAP, SSH, HTTP/2, brotli, zstd).
  cmake_project curl "$(src_of curl)" -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=TRUE -DCURL_ZLIB=ON \
    -DZLIB_ROOT="$prefix" -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON -DENABLE_THREADED_RESOLVER=ON -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
}

build_ldns() {
  # Static libcrypto needs crypt32 after it (never ws2_32 in LIBS: that breaks the winsock
  # probe); inet_pton/ntop come from ws2_32, so ldns's own copies must not be compiled.
  local source
  source=$(src_of ldns)
  patch -d "$source" -p1 --forward -s <"$patches/ldns-edns-config-h.patch"
  mkdir -p "$work/build/ldns"
  cd "$work/build/ldns"
  "$source/configure" --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --with-ssl="$prefix" --without-drill --without-examples --without-pyldns \
    --without-p5-dns-ldns --disable-rpath --enable-ed25519 --disable-ldns-config \
    ac_cv_func_inet_pton=yes ac_cv_func_inet_ntop=yes \
    LDFLAGS="-L$prefix/lib" CPPFLAGS="-I$prefix/include" LIBS="-lcrypto -lcrypt32"
  make -j "$jobs"
  make install
}

build_headers() {
  # Header-only libraries from Debian's -dev packages; the single httplib.h from its source
  # package (Debian's binary package splits it and compiles the rest into a .so).
  local include=$prefix/include source
  cp -a /usr/include/asio.hpp /usr/include/asio /usr/include/nlohmann /usr/include/spdlog \
    /usr/include/fmt /usr/include/CLI "$include/"
  source=$(src_of cpp-httplib)
  patch -d "$source" -p1 --forward -s <"$patches/cpp-httplib-ip-san.patch"
  cp "$source/httplib.h" "$include/httplib.h"
}

build_one() {
  local name=$1 started status=0
  started=$(date +%s)
  # Not under ||, which would switch errexit off inside the subshell.
  set +e
  (
    set -e
    "build_$name"
  ) >"$logs/$name.log" 2>&1
  status=$?
  set -e
  if ((status != 0)); then
    say "$name FAILED after $(($(date +%s) - started)) s; its output: $logs/$name.log"
    tail -n 20 "$logs/$name.log" | sed 's/^/  | /'
    exit 1
  fi
  say "$(printf '%-9s %4d s' "$name" $(($(date +%s) - started)))"
}

install_host_packages
add_source_entries
as_root mkdir -p "$root"
as_root chown "$(id -u):$(id -g)" "$root"
mkdir -p "$logs"
fetch_sources
key_text=$(manifest)
key=$(sha256sum <<<"$key_text" | cut -c1-16)
if [[ -f $key_file && $(cat "$key_file") == "$key" ]]; then
  echo "$prefix"
  exit 0
fi

say "building into $prefix (key $key, $jobs jobs)"
total_started=$(date +%s)
rm -rf "$prefix" "$work"
mkdir -p "$prefix/share" "$work/src" "$work/build"
write_toolchain
started=$(date +%s)
while read -r pkg dsc; do
  dpkg-source -x "$root/sources/$dsc" "$work/src/$pkg" >>"$logs/sources.log" 2>&1 || {
    say "unpacking $dsc FAILED; its output: $logs/sources.log"
    exit 1
  }
done <"$root/sources/chosen.txt"
say "$(printf '%-9s %4d s' sources $(($(date +%s) - started)))"
for library in zlib openssl abseil protobuf cares re2 grpc curl ldns headers; do
  build_one "$library"
done
printf '%s\n' "$key_text" >"$prefix/share/brim-windows-deps.manifest"
echo "$key" >"$key_file"
rm -rf "$work"
say "done in $(($(date +%s) - total_started)) s"
echo "$prefix"
