// The libcurl functions this program calls, loaded only when first called.
//
// libcurl and its TLS, IDN, LDAP, SSH and Kerberos libraries would add some
// 6 MiB of resident memory to every run of the plugin if linked in, though
// only a player with http(s) artwork needs them. So the program is not
// linked against libcurl: each function below stands in for the library's
// own, opens it on its first use and calls the real function; without the
// library each fails (CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR or null) and
// such artwork is missing. Thread-safe (function-local statics).
//
// The three functions with a variable argument pass on their one argument
// as a 64-bit word: every argument they take (long, curl_off_t, a pointer)
// is one, passed alike on the LP64 targets this builds for.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>

static_assert(sizeof(long) == 8 && sizeof(void*) == 8 && sizeof(curl_off_t) == 8,
              "one word carries every setopt argument");

namespace {

void* symbol(const char* name) {
  static void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  return library ? ::dlsym(library, name) : nullptr;
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(symbol(name));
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

CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  static auto f = real<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  va_list ap;
  va_start(ap, option);
  uint64_t word = va_arg(ap, uint64_t);
  va_end(ap);
  return f ? f(handle, option, word) : CURLE_FAILED_INIT;
}

CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  static auto f = real<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return f ? f(handle, info, out) : CURLE_FAILED_INIT;
}

CURLM* curl_multi_init(void) {
  static auto f = real<CURLM* (*)()>("curl_multi_init");
  return f ? f() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  static auto f = real<CURLMcode (*)(CURLM*)>("curl_multi_cleanup");
  return f ? f(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
  static auto f = real<CURLMcode (*)(CURLM*, CURLMoption, ...)>("curl_multi_setopt");
  va_list ap;
  va_start(ap, option);
  uint64_t word = va_arg(ap, uint64_t);
  va_end(ap);
  return f ? f(multi, option, word) : CURLM_INTERNAL_ERROR;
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
