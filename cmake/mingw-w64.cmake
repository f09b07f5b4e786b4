# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BRIM_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${BRIM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRIM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${BRIM_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BRIM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Unicode Win32 API, Windows 7 and later; the runtime linked in so the programs run anywhere.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Tests run the programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
