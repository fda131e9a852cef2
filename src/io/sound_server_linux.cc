/*
 * Connects a libpulse context to the sound server and turns its state changes into at most one
 * ready and one lost callback. connect() builds the shared Impl, installs onState and starts the
 * attempt; onState reports ready directly but hands a failure to fail(), which posts the report to
 * the io_context. The posted handler holds a weak reference, so it does nothing once the owner is
 * gone.
 */
#include "io/sound_server.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/subscribe.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "io/pulse_main_loop.h"

namespace platform {
namespace asio = boost::asio;

namespace {
// What the server shows as the client's name (pactl list clients).
constexpr const char* kClientName = "applemusic-plugin";
}  // namespace

struct SoundServer::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& i) : io(i), loop(i) {}
  ~Impl() { close(); }

  asio::io_context& io;
  PulseMainLoop loop;  // outlives the context, which frees its events first
  pa_context* context = nullptr;
  Callbacks callbacks;
  bool isReady = false;
  bool lost = false;

  static void onState(pa_context* c, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        if (self->isReady) return;
        self->isReady = true;
        if (self->callbacks.onReady) self->callbacks.onReady();
        return;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->fail(pa_strerror(pa_context_errno(c)));
        return;
      default:
        return;
    }
  }

  // Told on a later turn: libpulse is inside its own callback now, and the
  // owner may want to drop this connection.
  void fail(std::string why) {
    // A context that reaches a second final state, or fails again, adds no second report.
    if (lost) return;
    lost = true;
    isReady = false;
    std::weak_ptr<Impl> weak = shared_from_this();
    asio::post(io, [weak, why = std::move(why)] {
      auto self = weak.lock();
      if (!self) return;
      // Moved into a local because the callback may destroy the SoundServer, whose destructor
      // empties `callbacks`; `self` keeps the Impl alive until the handler ends.
      if (auto onLost = std::move(self->callbacks.onLost)) onLost(why);
    });
  }

  void close() {
    // Teardown can come twice, from ~SoundServer and then from ~Impl; the second call finds null
    // and returns.
    if (!context) return;
    // Unhooked before the disconnect, which itself moves the context to TERMINATED and would call
    // onState. From ~Impl that would reach shared_from_this() with no owner left, which throws.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }
};

std::unique_ptr<SoundServer> SoundServer::connect(asio::io_context& io,
                                                  const std::optional<std::string>& server,
                                                  Callbacks callbacks, std::string* error) {
  auto impl = std::make_shared<Impl>(io);
  impl->callbacks = std::move(callbacks);
  impl->context = pa_context_new(impl->loop.api(), kClientName);
  if (!impl->context) {
    if (error) *error = "libpulse could not be opened";
    return nullptr;
  }
  pa_context_set_state_callback(impl->context, Impl::onState, impl.get());
  if (pa_context_connect(impl->context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    if (error) *error = pa_strerror(pa_context_errno(impl->context));
    // The caller learns of this failure from the null result. A loss posted during the call finds
    // its weak reference expired, since `impl` dies on return.
    impl->callbacks = {};
    return nullptr;
  }
  return std::unique_ptr<SoundServer>(new SoundServer(std::move(impl)));
}

SoundServer::SoundServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SoundServer::~SoundServer() {
  impl_->callbacks = {};
  impl_->close();
}

pa_context* SoundServer::context() const { return impl_->context; }
bool SoundServer::ready() const { return impl_->isReady; }

}  // namespace platform
