// A WebSocket client factory that also runs one piece of work right after
// the first connection has opened and its delegate has answered the open
// (the host link sends its registration from there).
//
// What would only slow the way to the first frame, and is not needed before
// it, waits until then. Main thread only, like the clients it wraps; the
// work runs at most once, and never when no connection opens.
#ifndef APPLEMUSIC_IO_WEBSOCKET_OPEN_HOOK_H_
#define APPLEMUSIC_IO_WEBSOCKET_OPEN_HOOK_H_

#include <functional>

#include "io/websocket_client.h"

namespace platform {

// The clients `factory` makes, each passing every call and callback
// through unchanged; after the first webSocketDidOpen of any of them has
// returned, `afterFirstOpen` runs.
WebSocketClientFactory runAfterFirstOpen(WebSocketClientFactory factory,
                                         std::function<void()> afterFirstOpen);

}  // namespace platform

#endif  // APPLEMUSIC_IO_WEBSOCKET_OPEN_HOOK_H_
