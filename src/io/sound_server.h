// SoundServer: one connection to the sound server (PulseAudio, or PipeWire
// through its PulseAudio server), a libpulse context on the main thread's
// Asio io_context (through PulseMainLoop: no thread, no process).
//
// connect() opens libpulse (src/system/pulse_loader_linux.cc: the first
// call maps the library) and starts connecting with PA_CONTEXT_NOAUTOSPAWN,
// so no server is ever started on the user's behalf. Shaped like the bus
// connection: callers use context() for requests and subscriptions; once the
// context is ready `onReady` runs once; when the attempt fails or the server
// goes away later `onLost` runs once, on a later turn of the loop (so it may
// destroy this object), and the connection stays closed: make a new one to
// try again. Requests still pending then are cancelled by libpulse and their
// callbacks never run. Main thread only; nothing throws.
#ifndef APPLEMUSIC_IO_SOUND_SERVER_H_
#define APPLEMUSIC_IO_SOUND_SERVER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}
struct pa_context;

namespace platform {

class SoundServer {
 public:
  struct Callbacks {
    std::function<void()> onReady;
    // Why: libpulse's text of the error ("Connection refused"...).
    std::function<void(const std::string& why)> onLost;
  };

  // Starts connecting to `server` (a libpulse server string such as
  // "unix:/run/user/1000/pulse/native"), or, when absent, where libpulse
  // looks by default ($PULSE_SERVER, the client configuration, the user's
  // runtime directory). Null when libpulse cannot be opened or the attempt
  // fails at once; *error (when given) then says why.
  static std::unique_ptr<SoundServer> connect(boost::asio::io_context& io,
                                              const std::optional<std::string>& server,
                                              Callbacks callbacks, std::string* error = nullptr);
  // Disconnects; no callback runs afterwards.
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // The context; valid while this object lives, usable once ready().
  pa_context* context() const;
  bool ready() const;

 private:
  struct Impl;
  explicit SoundServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // APPLEMUSIC_IO_SOUND_SERVER_H_
