// The lookup behind the libcurl stand-ins (curl_loader_linux.cc for the
// functions with fixed parameters, curl_variadic_linux.c for the three with
// a variable one): the program is not linked against libcurl, which is
// opened on the first call of any stand-in.
//
// Shared between C and C++: the variadic stand-ins are C, where the enum
// parameter before their "..." is not promoted and va_start on it is
// defined (in C++ it is promoted to int, and va_start on it is not).
#ifndef APPLEMUSIC_SYSTEM_CURL_LOADER_LINUX_H_
#define APPLEMUSIC_SYSTEM_CURL_LOADER_LINUX_H_

#ifdef __cplusplus
extern "C" {
#endif

// libcurl's function `name`, null when the library or the function is
// missing. The library is opened once, on the first call; thread-safe.
void* applemusic_curl_symbol(const char* name);

#ifdef __cplusplus
}
#endif

#endif  // APPLEMUSIC_SYSTEM_CURL_LOADER_LINUX_H_
