// The sd-bus functions this program calls, loaded from libsystemd only when
// first called.
//
// Linked in, libsystemd and what it needs would be mapped into every run of
// the plugin, MPRIS players or not (a megabyte of resident memory and more
// start-up time). So the program is not linked against it: each function
// below stands in for the library's own and calls the real one, which the
// first call of any of them looks up, all in one go, after opening the
// library. Without the library, each fails the way sd-bus fails (-ENOSYS,
// or null), so a bus cannot be opened and nothing else breaks. Thread-safe
// (a function-local static).
#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>

// Each: return type, name, the value returned without the library, the
// parameters, the arguments passed on.
// clang-format off
#define SD_BUS_FUNCTIONS(X) \
  X(int, sd_bus_open_user, -ENOSYS, (sd_bus** bus), (bus)) \
  X(int, sd_bus_new, -ENOSYS, (sd_bus** bus), (bus)) \
  X(int, sd_bus_set_address, -ENOSYS, (sd_bus* bus, const char* address), (bus, address)) \
  X(int, sd_bus_set_bus_client, -ENOSYS, (sd_bus* bus, int b), (bus, b)) \
  X(int, sd_bus_start, -ENOSYS, (sd_bus* bus), (bus)) \
  X(sd_bus*, sd_bus_flush_close_unref, nullptr, (sd_bus* bus), (bus)) \
  X(int, sd_bus_get_fd, -ENOSYS, (sd_bus* bus), (bus)) \
  X(int, sd_bus_is_open, -ENOSYS, (sd_bus* bus), (bus)) \
  X(int, sd_bus_get_events, -ENOSYS, (sd_bus* bus), (bus)) \
  X(int, sd_bus_get_timeout, -ENOSYS, (sd_bus* bus, uint64_t* usec), (bus, usec)) \
  X(int, sd_bus_process, -ENOSYS, (sd_bus* bus, sd_bus_message** r), (bus, r)) \
  X(int, sd_bus_add_match_async, -ENOSYS, \
    (sd_bus* bus, sd_bus_slot** slot, const char* match, sd_bus_message_handler_t callback, \
     sd_bus_message_handler_t install_callback, void* userdata), \
    (bus, slot, match, callback, install_callback, userdata)) \
  X(int, sd_bus_match_signal, -ENOSYS, \
    (sd_bus* bus, sd_bus_slot** ret, const char* sender, const char* path, \
     const char* interface, const char* member, sd_bus_message_handler_t callback, \
     void* userdata), \
    (bus, ret, sender, path, interface, member, callback, userdata)) \
  X(int, sd_bus_call_async, -ENOSYS, \
    (sd_bus* bus, sd_bus_slot** slot, sd_bus_message* m, sd_bus_message_handler_t callback, \
     void* userdata, uint64_t usec), \
    (bus, slot, m, callback, userdata, usec)) \
  X(int, sd_bus_call, -ENOSYS, \
    (sd_bus* bus, sd_bus_message* m, uint64_t usec, sd_bus_error* error, \
     sd_bus_message** reply), \
    (bus, m, usec, error, reply)) \
  X(int, sd_bus_slot_set_destroy_callback, -ENOSYS, \
    (sd_bus_slot* s, sd_bus_destroy_t callback), \
    (s, callback)) \
  X(int, sd_bus_slot_set_floating, -ENOSYS, (sd_bus_slot* slot, int b), (slot, b)) \
  X(sd_bus_slot*, sd_bus_slot_unref, nullptr, (sd_bus_slot* slot), (slot)) \
  X(int, sd_bus_message_new_method_call, -ENOSYS, \
    (sd_bus* bus, sd_bus_message** m, const char* destination, const char* path, \
     const char* interface, const char* member), \
    (bus, m, destination, path, interface, member)) \
  X(sd_bus_message*, sd_bus_message_unref, nullptr, (sd_bus_message* m), (m)) \
  X(int, sd_bus_message_read_basic, -ENOSYS, \
    (sd_bus_message* m, char type, void* p), \
    (m, type, p)) \
  X(int, sd_bus_message_append_basic, -ENOSYS, \
    (sd_bus_message* m, char type, const void* p), \
    (m, type, p)) \
  X(int, sd_bus_message_enter_container, -ENOSYS, \
    (sd_bus_message* m, char type, const char* contents), \
    (m, type, contents)) \
  X(int, sd_bus_message_exit_container, -ENOSYS, (sd_bus_message* m), (m)) \
  X(int, sd_bus_message_open_container, -ENOSYS, \
    (sd_bus_message* m, char type, const char* contents), \
    (m, type, contents)) \
  X(int, sd_bus_message_close_container, -ENOSYS, (sd_bus_message* m), (m)) \
  X(int, sd_bus_message_peek_type, -ENOSYS, \
    (sd_bus_message* m, char* type, const char** contents), \
    (m, type, contents)) \
  X(int, sd_bus_message_skip, -ENOSYS, (sd_bus_message* m, const char* types), (m, types)) \
  X(const char*, sd_bus_message_get_sender, nullptr, (sd_bus_message* m), (m)) \
  X(const sd_bus_error*, sd_bus_message_get_error, nullptr, (sd_bus_message* m), (m)) \
  X(int, sd_bus_message_is_method_error, 0, (sd_bus_message* m, const char* name), (m, name)) \
  X(int, sd_bus_object_path_is_valid, 0, (const char* p), (p)) \
  X(int, sd_bus_message_readv, -ENOSYS, \
    (sd_bus_message* m, const char* types, va_list ap), \
    (m, types, ap)) \
  X(int, sd_bus_message_appendv, -ENOSYS, \
    (sd_bus_message* m, const char* types, va_list ap), \
    (m, types, ap))
// clang-format on

namespace {

enum Function : size_t {
#define SD_BUS_INDEX(ret, name, fail, params, args) k_##name,
  SD_BUS_FUNCTIONS(SD_BUS_INDEX)
#undef SD_BUS_INDEX
  kFunctionCount
};

constexpr const char* kNames[kFunctionCount] = {
#define SD_BUS_NAME(ret, name, fail, params, args) #name,
    SD_BUS_FUNCTIONS(SD_BUS_NAME)
#undef SD_BUS_NAME
};

// The library's functions by Function; null where it or they are missing.
void* function(Function f) {
  static const std::array<void*, kFunctionCount> table = [] {
    std::array<void*, kFunctionCount> found{};
    void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    for (size_t i = 0; library && i < kFunctionCount; ++i) found[i] = ::dlsym(library, kNames[i]);
    return found;
  }();
  return table[f];
}

}  // namespace

#define SD_BUS_FORWARD(ret, name, fail, params, args)                  \
  extern "C" ret name params {                                         \
    auto real = reinterpret_cast<decltype(&name)>(function(k_##name)); \
    return real ? real args : fail;                                    \
  }
SD_BUS_FUNCTIONS(SD_BUS_FORWARD)
#undef SD_BUS_FORWARD

// The variadic ones, through their va_list forms above.
#define SD_BUS_VARIADIC(name, vname)                                  \
  extern "C" int name(sd_bus_message* m, const char* types, ...) {   \
    va_list ap;                                                       \
    va_start(ap, types);                                              \
    int r = vname(m, types, ap);                                      \
    va_end(ap);                                                       \
    return r;                                                         \
  }
SD_BUS_VARIADIC(sd_bus_message_read, sd_bus_message_readv)
SD_BUS_VARIADIC(sd_bus_message_append, sd_bus_message_appendv)
