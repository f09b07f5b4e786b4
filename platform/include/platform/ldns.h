// ldns's headers, with what they take for granted from the system first (socklen_t and the
// socket address types, which Windows declares only in its socket headers). ldns redefines
// `bool` in C++: include this after every other header, and only in a source file.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h.
#include <ws2tcpip.h>
#endif

extern "C" {
#include <ldns/ldns.h>
}
