// The libcurl functions this program calls, loaded only when first called.
//
// libcurl and its TLS, IDN, LDAP, SSH and Kerberos libraries would add some
// 6 MiB of resident memory to every run of the plugin if linked in, though
// only a player with http(s) artwork needs them. So the program is not
// linked against libcurl: each function below stands in for the library's
// own, opens it on its first use and calls the real function; without the
// library each fails (CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR or null) and
// such artwork is missing. Thread-safe (function-local statics). The three
// with a variable argument are in curl_variadic_linux.c.
#define CURL_DISABLE_TYPECHECK
#include "system/curl_loader_linux.h"

#include <curl/curl.h>
#include <dlfcn.h>

extern "C" void* applemusic_curl_symbol(const char* name) {
  static void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  return library ? ::dlsym(library, name) : nullptr;
}

namespace {

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(applemusic_curl_symbol(name));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  static auto f = real<CURLcode (*)(long)>("curl_global_init");
  return f ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  static auto f = real<CURL* (*)()>("curl_easy_init");
  return f ? f() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  static auto f = real<void (*)(CURL*)>("curl_easy_cleanup");
  if (f) f(handle);
}

CURLM* curl_multi_init(void) {
  static auto f = real<CURLM* (*)()>("curl_multi_init");
  return f ? f() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  static auto f = real<CURLMcode (*)(CURLM*)>("curl_multi_cleanup");
  return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  static auto f = real<CURLMcode (*)(CURLM*, CURL*)>("curl_multi_add_handle");
  return f ? f(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  static auto f = real<CURLMcode (*)(CURLM*, CURL*)>("curl_multi_remove_handle");
  return f ? f(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t s, int events, int* running) {
  static auto f =
      real<CURLMcode (*)(CURLM*, curl_socket_t, int, int*)>("curl_multi_socket_action");
  return f ? f(multi, s, events, running) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  static auto f = real<CURLMsg* (*)(CURLM*, int*)>("curl_multi_info_read");
  return f ? f(multi, queued) : nullptr;
}

}  // extern "C"
