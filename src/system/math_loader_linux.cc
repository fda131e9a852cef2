// The C math library's functions this program calls, loaded only when first
// called.
//
// Linked in, libm is opened, mapped and relocated at every start, about a
// tenth of a millisecond before main on a loaded machine, though nothing
// before the registration frame computes anything with it: the image
// resizer, PNG's gamma and number formatting and the MPRIS volume step are
// its only callers. So the program is not linked against it: each function
// below stands in for libm's own, opens the library on its first use and
// calls the real function, whose results are therefore exactly libm's.
// libm belongs to the C library itself, so it is always there; should it
// fail to open the process ends with a message. Thread-safe (function-local
// statics).
//
// The list is every libm symbol the plugin's objects and the static C++
// runtime refer to (fegetround and fesetround come from the runtime's
// floating-point conversions). One that is missing here only makes the
// linker keep libm as a dependency again; nothing breaks.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* symbol(const char* name) {
  static void* library = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  void* function = library ? ::dlsym(library, name) : nullptr;
  if (function == nullptr) {
    std::fprintf(stderr, "cannot load %s from libm.so.6: %s\n", name, ::dlerror());
    std::abort();
  }
  return function;
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(symbol(name));
}

}  // namespace

extern "C" {

double pow(double x, double y) {
  static const auto f = real<double (*)(double, double)>("pow");
  return f(x, y);
}

double floor(double x) {
  static const auto f = real<double (*)(double)>("floor");
  return f(x);
}

double round(double x) {
  static const auto f = real<double (*)(double)>("round");
  return f(x);
}

float nearbyintf(float x) {
  static const auto f = real<float (*)(float)>("nearbyintf");
  return f(x);
}

double frexp(double x, int* exponent) {
  static const auto f = real<double (*)(double, int*)>("frexp");
  return f(x, exponent);
}

double modf(double x, double* whole) {
  static const auto f = real<double (*)(double, double*)>("modf");
  return f(x, whole);
}

int fegetround() {
  static const auto f = real<int (*)()>("fegetround");
  return f();
}

int fesetround(int mode) {
  static const auto f = real<int (*)(int)>("fesetround");
  return f(mode);
}

}  // extern "C"
