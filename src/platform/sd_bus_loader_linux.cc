// The sd-bus functions this program calls, loaded from libsystemd only when
// first called.
//
// Linked in, libsystemd and what it needs would be mapped into every run of
// the plugin, MPRIS players or not (a megabyte of resident memory and more
// start-up time). So the program is not linked against it: each function
// below stands in for the library's own, opens the library on its first use
// and calls the real function. Without the library, each fails the way
// sd-bus fails (-ENOSYS, or null), so a bus cannot be opened and nothing
// else breaks. Thread-safe (function-local statics).
#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdarg>

namespace {

// Looks `name` up through the library's own handle, so dlsym searches libsystemd and its
// dependencies and cannot return the function of the same name defined in this program, which
// would then call itself without end.
void* symbol(const char* name) {
  // Opened once, and a null result is kept too, so a failed open is not tried again. The handle is
  // never closed, which keeps the function pointers cached below valid. RTLD_NOW makes unresolved
  // functions fail here rather than in the middle of a later call.
  static void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  // A library that lacks this one function gives null as well, so callers treat both cases alike.
  return library ? ::dlsym(library, name) : nullptr;
}

}  // namespace

// Defines one forwarding function. `params` and `args` carry their own parentheses, so `real args`
// expands to a call such as real(bus). Each function caches its own pointer on first call, null
// included, and from then on either calls through it or returns `fail`. Taking the type from
// `name` itself keeps the pointer in step with the declaration in sd-bus.h.
#define SD_BUS_FORWARD(ret, name, fail, params, args)                  \
  extern "C" ret name params {                                         \
    using Function = decltype(&name);                                  \
    static Function real = reinterpret_cast<Function>(symbol(#name));  \
    return real ? real args : fail;                                    \
  }

// `fail` follows what callers test: -ENOSYS where a negative int means an error, null where a
// pointer is returned. sd_bus_message_is_method_error and sd_bus_object_path_is_valid give 0
// instead, since a nonzero -ENOSYS would read as yes. On failure no output parameter is written,
// so callers must check the result before using, say, *bus.
SD_BUS_FORWARD(int, sd_bus_open_user, -ENOSYS, (sd_bus * *bus), (bus))
SD_BUS_FORWARD(int, sd_bus_new, -ENOSYS, (sd_bus * *bus), (bus))
SD_BUS_FORWARD(int, sd_bus_set_address, -ENOSYS, (sd_bus * bus, const char* address),
               (bus, address))
SD_BUS_FORWARD(int, sd_bus_set_bus_client, -ENOSYS, (sd_bus * bus, int b), (bus, b))
SD_BUS_FORWARD(int, sd_bus_start, -ENOSYS, (sd_bus * bus), (bus))
SD_BUS_FORWARD(sd_bus*, sd_bus_flush_close_unref, nullptr, (sd_bus * bus), (bus))
SD_BUS_FORWARD(int, sd_bus_get_fd, -ENOSYS, (sd_bus * bus), (bus))
SD_BUS_FORWARD(int, sd_bus_is_open, -ENOSYS, (sd_bus * bus), (bus))
SD_BUS_FORWARD(int, sd_bus_get_events, -ENOSYS, (sd_bus * bus), (bus))
SD_BUS_FORWARD(int, sd_bus_get_timeout, -ENOSYS, (sd_bus * bus, uint64_t* usec), (bus, usec))
SD_BUS_FORWARD(int, sd_bus_process, -ENOSYS, (sd_bus * bus, sd_bus_message** r), (bus, r))
SD_BUS_FORWARD(int, sd_bus_add_match_async, -ENOSYS,
               (sd_bus * bus, sd_bus_slot** slot, const char* match,
                sd_bus_message_handler_t callback, sd_bus_message_handler_t install_callback,
                void* userdata),
               (bus, slot, match, callback, install_callback, userdata))
SD_BUS_FORWARD(int, sd_bus_match_signal, -ENOSYS,
               (sd_bus * bus, sd_bus_slot** ret, const char* sender, const char* path,
                const char* interface, const char* member, sd_bus_message_handler_t callback,
                void* userdata),
               (bus, ret, sender, path, interface, member, callback, userdata))
SD_BUS_FORWARD(int, sd_bus_call_async, -ENOSYS,
               (sd_bus * bus, sd_bus_slot** slot, sd_bus_message* m,
                sd_bus_message_handler_t callback, void* userdata, uint64_t usec),
               (bus, slot, m, callback, userdata, usec))
SD_BUS_FORWARD(int, sd_bus_slot_set_destroy_callback, -ENOSYS,
               (sd_bus_slot * s, sd_bus_destroy_t callback), (s, callback))
SD_BUS_FORWARD(int, sd_bus_slot_set_floating, -ENOSYS, (sd_bus_slot * slot, int b), (slot, b))
SD_BUS_FORWARD(sd_bus_slot*, sd_bus_slot_unref, nullptr, (sd_bus_slot * slot), (slot))
SD_BUS_FORWARD(int, sd_bus_message_new_method_call, -ENOSYS,
               (sd_bus * bus, sd_bus_message** m, const char* destination, const char* path,
                const char* interface, const char* member),
               (bus, m, destination, path, interface, member))
SD_BUS_FORWARD(sd_bus_message*, sd_bus_message_unref, nullptr, (sd_bus_message * m), (m))
SD_BUS_FORWARD(int, sd_bus_message_read_basic, -ENOSYS, (sd_bus_message * m, char type, void* p),
               (m, type, p))
SD_BUS_FORWARD(int, sd_bus_message_append_basic, -ENOSYS,
               (sd_bus_message * m, char type, const void* p), (m, type, p))
SD_BUS_FORWARD(int, sd_bus_message_enter_container, -ENOSYS,
               (sd_bus_message * m, char type, const char* contents), (m, type, contents))
SD_BUS_FORWARD(int, sd_bus_message_exit_container, -ENOSYS, (sd_bus_message * m), (m))
SD_BUS_FORWARD(int, sd_bus_message_open_container, -ENOSYS,
               (sd_bus_message * m, char type, const char* contents), (m, type, contents))
SD_BUS_FORWARD(int, sd_bus_message_close_container, -ENOSYS, (sd_bus_message * m), (m))
SD_BUS_FORWARD(int, sd_bus_message_peek_type, -ENOSYS,
               (sd_bus_message * m, char* type, const char** contents), (m, type, contents))
SD_BUS_FORWARD(int, sd_bus_message_skip, -ENOSYS, (sd_bus_message * m, const char* types),
               (m, types))
SD_BUS_FORWARD(const char*, sd_bus_message_get_sender, nullptr, (sd_bus_message * m), (m))
SD_BUS_FORWARD(const sd_bus_error*, sd_bus_message_get_error, nullptr, (sd_bus_message * m), (m))
SD_BUS_FORWARD(int, sd_bus_message_is_method_error, 0, (sd_bus_message * m, const char* name),
               (m, name))
SD_BUS_FORWARD(int, sd_bus_object_path_is_valid, 0, (const char* p), (p))
SD_BUS_FORWARD(int, sd_bus_message_readv, -ENOSYS,
               (sd_bus_message * m, const char* types, va_list ap), (m, types, ap))
SD_BUS_FORWARD(int, sd_bus_message_appendv, -ENOSYS,
               (sd_bus_message * m, const char* types, va_list ap), (m, types, ap))

extern "C" int sd_bus_message_read(sd_bus_message* m, const char* types, ...) {
  // C++ cannot pass a received "..." on to another variadic function, so the macro does not fit
  // here. The arguments travel as a va_list to the sd_bus_message_readv defined above, which does
  // the lookup and supplies -ENOSYS.
  va_list ap;
  va_start(ap, types);
  // `types` alone decides how many arguments are taken and of what type, so it must match the
  // pointers passed: "s" takes one const char**.
  int r = sd_bus_message_readv(m, types, ap);
  // The result waits in `r` because va_end has to run in this function before it returns.
  va_end(ap);
  return r;
}

// The writing counterpart, going through sd_bus_message_appendv in the same way. Here the
// arguments are the values themselves, and an array is preceded by its element count: "as" with
// two strings takes 2 and then both strings.
extern "C" int sd_bus_message_append(sd_bus_message* m, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  int r = sd_bus_message_appendv(m, types, ap);
  va_end(ap);
  return r;
}
