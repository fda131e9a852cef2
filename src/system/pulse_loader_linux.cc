// The libpulse functions this program calls, loaded from the library only
// when first called.
//
// Mapping libpulse and the libraries it needs costs about 3.3 MiB of
// resident memory and some 28 libraries, and only a volume key press needs
// it. So the program is not linked against it: each function below stands in
// for the library's own and calls the real one, which the first call of any
// of them looks up, all in one go, after opening the library. The first call
// is made at the first volume press (src/io/sound_server_linux.cc).
// Without the library each fails as libpulse fails (null, a negative error,
// an invalid volume), so no sound server is reached and the volume keys fall
// back to the players' own volume. Thread-safe (a function-local static).
#include <dlfcn.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/volume.h>

#include <array>
#include <cstddef>

// Each: return type, name, the value returned without the library, the
// parameters, the arguments passed on.
// clang-format off
#define PULSE_FUNCTIONS(X) \
  X(pa_context*, pa_context_new, nullptr, (pa_mainloop_api* api, const char* name), (api, name)) \
  X(void, pa_context_unref, void(), (pa_context* c), (c)) \
  X(int, pa_context_connect, -1, \
    (pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api), \
    (c, server, flags, api)) \
  X(void, pa_context_disconnect, void(), (pa_context* c), (c)) \
  X(void, pa_context_set_state_callback, void(), \
    (pa_context* c, pa_context_notify_cb_t cb, void* userdata), (c, cb, userdata)) \
  X(pa_context_state_t, pa_context_get_state, PA_CONTEXT_FAILED, (const pa_context* c), (c)) \
  X(int, pa_context_errno, PA_ERR_NOTSUPPORTED, (const pa_context* c), (c)) \
  X(const char*, pa_strerror, "no libpulse", (int error), (error)) \
  X(void, pa_context_set_subscribe_callback, void(), \
    (pa_context* c, pa_context_subscribe_cb_t cb, void* userdata), (c, cb, userdata)) \
  X(pa_operation*, pa_context_subscribe, nullptr, \
    (pa_context* c, pa_subscription_mask_t m, pa_context_success_cb_t cb, void* userdata), \
    (c, m, cb, userdata)) \
  X(pa_operation*, pa_context_get_sink_input_info_list, nullptr, \
    (pa_context* c, pa_sink_input_info_cb_t cb, void* userdata), (c, cb, userdata)) \
  X(pa_operation*, pa_context_get_sink_input_info, nullptr, \
    (pa_context* c, uint32_t idx, pa_sink_input_info_cb_t cb, void* userdata), \
    (c, idx, cb, userdata)) \
  X(pa_operation*, pa_context_set_sink_input_volume, nullptr, \
    (pa_context* c, uint32_t idx, const pa_cvolume* volume, pa_context_success_cb_t cb, \
     void* userdata), \
    (c, idx, volume, cb, userdata)) \
  X(pa_operation*, pa_context_set_sink_input_mute, nullptr, \
    (pa_context* c, uint32_t idx, int mute, pa_context_success_cb_t cb, void* userdata), \
    (c, idx, mute, cb, userdata)) \
  X(void, pa_operation_unref, void(), (pa_operation* o), (o)) \
  X(const char*, pa_proplist_gets, nullptr, (const pa_proplist* p, const char* key), (p, key)) \
  X(pa_volume_t, pa_cvolume_max, PA_VOLUME_MUTED, (const pa_cvolume* a), (a)) \
  X(pa_cvolume*, pa_cvolume_inc_clamp, nullptr, \
    (pa_cvolume* v, pa_volume_t inc, pa_volume_t limit), (v, inc, limit)) \
  X(pa_cvolume*, pa_cvolume_dec, nullptr, (pa_cvolume* v, pa_volume_t dec), (v, dec)) \
  X(int, pa_cvolume_valid, 0, (const pa_cvolume* v), (v)) \
  X(int, pa_cvolume_equal, 0, (const pa_cvolume* a, const pa_cvolume* b), (a, b))
// clang-format on

namespace {

enum Function : size_t {
#define PULSE_INDEX(ret, name, fail, params, args) k_##name,
  PULSE_FUNCTIONS(PULSE_INDEX)
#undef PULSE_INDEX
  kFunctionCount
};

constexpr const char* kNames[kFunctionCount] = {
#define PULSE_NAME(ret, name, fail, params, args) #name,
    PULSE_FUNCTIONS(PULSE_NAME)
#undef PULSE_NAME
};

// The library's functions by Function; null where it or they are missing.
void* function(Function f) {
  static const std::array<void*, kFunctionCount> table = [] {
    std::array<void*, kFunctionCount> found{};
    void* library = ::dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    for (size_t i = 0; library && i < kFunctionCount; ++i) found[i] = ::dlsym(library, kNames[i]);
    return found;
  }();
  return table[f];
}

}  // namespace

#define PULSE_FORWARD(ret, name, fail, params, args)                   \
  extern "C" ret name params {                                         \
    auto real = reinterpret_cast<decltype(&name)>(function(k_##name)); \
    return real ? real args : fail;                                    \
  }
PULSE_FUNCTIONS(PULSE_FORWARD)
#undef PULSE_FORWARD

