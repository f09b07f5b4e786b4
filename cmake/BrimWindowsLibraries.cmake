# The Windows build's libraries: static mingw-w64 builds in one prefix (BRIM_WINDOWS_DEPS_PREFIX,
# made by scripts/setup-windows-deps.sh), found under the same package and target names as the
# Linux build's, so the packages' own CMakeLists are the same for both systems. Code generation
# uses the host's protoc and grpc_cpp_plugin of the same versions.
set(brim_deps ${BRIM_WINDOWS_DEPS_PREFIX})
if(NOT EXISTS ${brim_deps}/share/brim-windows-deps.key)
  message(FATAL_ERROR "BRIM_WINDOWS_DEPS_PREFIX (${brim_deps}) holds no Windows libraries: run "
                      "bash scripts/setup-windows-deps.sh, which prints the prefix")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${brim_deps})
list(APPEND CMAKE_PREFIX_PATH ${brim_deps})

# The prefix's headers stand where /usr/include stands on Linux (asio has no package of its own).
include_directories(SYSTEM ${brim_deps}/include)

set(OPENSSL_ROOT_DIR ${brim_deps})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_ROOT ${brim_deps})
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "The host's protoc")
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)

# Header-only in this build: spdlog over fmt's header-only form (Debian's spdlog headers take fmt
# from outside), and nlohmann-json.
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_compile_definitions(spdlog::spdlog INTERFACE FMT_HEADER_ONLY)
target_link_libraries(spdlog::spdlog INTERFACE Threads::Threads)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)

# ldns through its own pkg-config file; re2 and the single-header cpp-httplib have none in the
# prefix, so theirs are written here. pkg-config sees only these, never the host's.
set(brim_pc_dir ${CMAKE_BINARY_DIR}/windows-pkgconfig)
file(MAKE_DIRECTORY ${brim_pc_dir})
file(WRITE ${brim_pc_dir}/re2.pc
  "prefix=${brim_deps}\nName: re2\nDescription: RE2 (static)\nVersion: 0.0.0\n"
  "Cflags: -I\${prefix}/include\nLibs: -L\${prefix}/lib -lre2\n")
# Plain HTTP only (the diagnostics listener and its readers, on 127.0.0.1): with TLS support the
# header initialises OpenSSL from a static constructor, before main can keep it from reading its
# configuration file (see utils::InitTlsLibrary).
file(WRITE ${brim_pc_dir}/cpp-httplib.pc
  "prefix=${brim_deps}\nName: cpp-httplib\nDescription: cpp-httplib (single header)\n"
  "Version: 0.11.4\nRequires: zlib\n"
  "Cflags: -I\${prefix}/include -DCPPHTTPLIB_ZLIB_SUPPORT\n")
set(ENV{PKG_CONFIG_LIBDIR} "${brim_pc_dir}:${brim_deps}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
find_package(PkgConfig REQUIRED)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Static libldns needs libcrypto and the socket library after it.
target_link_libraries(PkgConfig::LDNS INTERFACE OpenSSL::Crypto ws2_32)

# brimctl's argument parser, CLI11, is header-only and not in the prefix: Debian's headers
# (libcli11-dev) are copied into the build tree, so that no other host header is on the path.
if(NOT EXISTS /usr/include/CLI/CLI.hpp)
  message(FATAL_ERROR "CLI11's headers are missing: install libcli11-dev (scripts/setup-deps.sh)")
endif()
file(COPY /usr/include/CLI DESTINATION ${CMAKE_BINARY_DIR}/windows-include)
include_directories(SYSTEM ${CMAKE_BINARY_DIR}/windows-include)
