/* libcurl's three functions with a variable argument, standing in for the
 * library's own (see curl_loader_linux.h): curl_easy_setopt,
 * curl_multi_setopt and curl_easy_getinfo.
 *
 * Each reads its one variable argument as the type the caller passes for
 * that option, which curl tells by the option's number: setopt options below
 * 10000 take a long, then object pointers, function pointers (from 20000),
 * curl_off_t (from 30000) and blob pointers (from 40000, up to 50000);
 * getinfo's take a pointer to the type its bits CURLINFO_TYPEMASK name. The
 * value is passed on to the real function as that same type. An option out
 * of every range is refused, its argument unread, as curl refuses an
 * unknown one (CURLE_UNKNOWN_OPTION, CURLM_UNKNOWN_OPTION).
 *
 * Function pointers are read as one generic type, as curl's ranges give no
 * finer type; every function pointer has one representation on the targets
 * this builds for, and curl reads it back as the option's own type.
 *
 * Written in C, not C++: va_start needs the parameter before the "...",
 * here an enum (CURLoption, CURLMoption, CURLINFO). In C its type is
 * compatible with its promoted one, so va_start on it is defined; C++
 * promotes the enum to int, which makes it undefined. The definitions keep
 * curl's names and curl.h's declarations, so a change of a parameter type in
 * curl.h fails to compile here. Without the library each fails as curl fails
 * to start (CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR). Thread-safe. */
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <stdarg.h>

#include "system/curl_loader_linux.h"

typedef void (*curl_any_function)(void);

enum curl_argument { ARG_LONG, ARG_POINTER, ARG_FUNCTION, ARG_OFF_T, ARG_UNKNOWN };

/* The type of a setopt argument, by the option's range (the same ranges for
 * CURLoption and CURLMoption). */
static enum curl_argument setopt_argument(int option) {
  if (option < CURLOPTTYPE_LONG) return ARG_UNKNOWN;
  if (option < CURLOPTTYPE_OBJECTPOINT) return ARG_LONG;
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return ARG_POINTER;
  if (option < CURLOPTTYPE_OFF_T) return ARG_FUNCTION;
  if (option < CURLOPTTYPE_BLOB) return ARG_OFF_T;
  if (option < CURLOPTTYPE_BLOB + 10000) return ARG_POINTER; /* struct curl_blob* */
  return ARG_UNKNOWN;
}

CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  typedef CURLcode (*setopt_function)(CURL*, CURLoption, ...);
  setopt_function f = (setopt_function)applemusic_curl_symbol("curl_easy_setopt");
  if (!f) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_UNKNOWN_OPTION;
  va_list ap;
  va_start(ap, option);
  switch (setopt_argument(option)) {
    case ARG_LONG: result = f(handle, option, va_arg(ap, long)); break;
    case ARG_POINTER: result = f(handle, option, va_arg(ap, void*)); break;
    case ARG_FUNCTION: result = f(handle, option, va_arg(ap, curl_any_function)); break;
    case ARG_OFF_T: result = f(handle, option, va_arg(ap, curl_off_t)); break;
    case ARG_UNKNOWN: break;
  }
  va_end(ap);
  return result;
}

CURLMcode(curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
  typedef CURLMcode (*setopt_function)(CURLM*, CURLMoption, ...);
  setopt_function f = (setopt_function)applemusic_curl_symbol("curl_multi_setopt");
  if (!f) return CURLM_INTERNAL_ERROR;
  CURLMcode result = CURLM_UNKNOWN_OPTION;
  va_list ap;
  va_start(ap, option);
  switch (setopt_argument(option)) {
    case ARG_LONG: result = f(multi, option, va_arg(ap, long)); break;
    case ARG_POINTER: result = f(multi, option, va_arg(ap, void*)); break;
    case ARG_FUNCTION: result = f(multi, option, va_arg(ap, curl_any_function)); break;
    case ARG_OFF_T: result = f(multi, option, va_arg(ap, curl_off_t)); break;
    case ARG_UNKNOWN: break;
  }
  va_end(ap);
  return result;
}

CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  typedef CURLcode (*getinfo_function)(CURL*, CURLINFO, ...);
  getinfo_function f = (getinfo_function)applemusic_curl_symbol("curl_easy_getinfo");
  if (!f) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_UNKNOWN_OPTION;
  va_list ap;
  va_start(ap, info);
  switch (info & CURLINFO_TYPEMASK) {
    case CURLINFO_STRING: result = f(handle, info, va_arg(ap, char**)); break;
    case CURLINFO_LONG: result = f(handle, info, va_arg(ap, long*)); break;
    case CURLINFO_DOUBLE: result = f(handle, info, va_arg(ap, double*)); break;
    /* Also CURLINFO_PTR, the same bits: curl reads these as a list too. */
    case CURLINFO_SLIST: result = f(handle, info, va_arg(ap, struct curl_slist**)); break;
    case CURLINFO_SOCKET: result = f(handle, info, va_arg(ap, curl_socket_t*)); break;
    case CURLINFO_OFF_T: result = f(handle, info, va_arg(ap, curl_off_t*)); break;
    default: break;
  }
  va_end(ap);
  return result;
}
