#pragma once

#include <sys/types.h>

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/foundation/bundle.h"
#include "platform/foundation/coding.h"
#include "platform/xpc/peer_requirement.h"
#include "platform/xpc/route.h"
#include "platform/xpc/transport.h"
#include "platform/xpc/xpc_error.h"

namespace tarvelon::platform::xpc {

namespace detail {

class ConnectionRegistry;

// Sends the one response of a request and closes its connection. When it is dropped without a
// response, the client learns that the handler failed rather than waiting forever.
class Responder {
public:
    Responder(FileDescriptor socket, std::shared_ptr<ConnectionRegistry> registry);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Sends kAcknowledged; false when the client is gone (or the response went already).
    bool acknowledge();
    void reply(foundation::Value reply);
    void fail(XPCErrorKind kind, const std::string& description);
    // Closes the connection without a response (the client went away first).
    void abandon();

private:
    void finish(const std::string* frame);

    std::mutex mutex_;  // guards socket_ and responded_: the one response is sent once
    FileDescriptor socket_;
    std::shared_ptr<ConnectionRegistry> registry_;
    bool responded_ = false;
};

// Runs a handler; an exception it throws fails the call with handlerError.
template <class F>
void runHandler(Responder& responder, F&& run) {
    try {
        run();
    } catch (const std::exception& error) {
        responder.fail(XPCErrorKind::handlerError, error.what());
    } catch (...) {
        responder.fail(XPCErrorKind::handlerError, "unknown error");
    }
}

// The decoded message, or none after failing the call with decodingError.
template <class M>
std::optional<M> decodeMessage(const std::optional<foundation::Value>& message, Responder& responder) {
    if (!message) {
        responder.fail(XPCErrorKind::decodingError, "the request carries no message");
        return std::nullopt;
    }
    try {
        return foundation::decodeValue<M>(*message);
    } catch (const std::exception& error) {
        responder.fail(XPCErrorKind::decodingError, std::string("message: ") + error.what());
        return std::nullopt;
    }
}

}  // namespace detail

// Replies to one request from an asynchronous handler: call it once with the reply (or with no
// argument for a route without reply), or `fail` it. Copies share the one reply; later calls are
// ignored, and when every copy is gone unanswered the client's call fails with handlerError.
class CompletionBase {
public:
    explicit CompletionBase(std::shared_ptr<detail::Responder> responder) : responder_(std::move(responder)) {}
    // The handler failed; the client's call fails with handlerError carrying the description.
    void fail(const std::string& description) const { responder_->fail(XPCErrorKind::handlerError, description); }

protected:
    std::shared_ptr<detail::Responder> responder_;
};

template <class Reply>
class Completion : public CompletionBase {
public:
    using CompletionBase::CompletionBase;
    void operator()(const Reply& reply) const {
        foundation::Value encoded;
        try {
            encoded = foundation::encodeValue(reply);
        } catch (const std::exception& error) {
            responder_->fail(XPCErrorKind::encodingError, error.what());
            return;
        }
        responder_->reply(std::move(encoded));
    }
};

template <>
class Completion<void> : public CompletionBase {
public:
    using CompletionBase::CompletionBase;
    void operator()() const { responder_->reply(foundation::Value()); }
};

template <class M, class R>
struct Handlers {
    using Sync = std::function<R(const M&)>;
    using Async = std::function<void(const M&, Completion<R>)>;
};
template <class R>
struct Handlers<void, R> {
    using Sync = std::function<R()>;
    using Async = std::function<void(Completion<R>)>;
};

// Serves one service: one unix socket, one connection per request. The thread that accepts a
// connection checks the client against the requirement before reading a byte, reads the request
// and runs its handler (handlers run concurrently); a request that is slow to come is left to a
// reader thread, so that slow or idle clients hold no handler. Routes are registered before
// `start`, so no request can arrive before its handler.
class Server {
public:
    // A Mach service, reachable by any user whose code satisfies `clientRequirement` (socket 0666),
    // or only by the server's own user (`socketMode` 0600).
    static std::unique_ptr<Server> forMachService(std::string name,
                                                  std::shared_ptr<const PeerRequirement> clientRequirement,
                                                  mode_t socketMode = 0666);
    // The XPC service that `serviceBundle` is, inside "<app>/Contents/XPCServices": its socket folder
    // is reachable by its owner only and it admits only the application's own main executable.
    static std::unique_ptr<Server> forXPCService(const foundation::Bundle& serviceBundle);

    // `clientRequirement` must not be null: a server never admits anyone unchecked.
    Server(std::string socketPath, std::shared_ptr<const PeerRequirement> clientRequirement, mode_t socketMode);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    template <class M, class R>
    void registerRoute(const Route<M, R>& route, typename Handlers<M, R>::Sync handler) {
        registerErased(route.descriptor(),
                       [handler = std::move(handler)](const std::optional<foundation::Value>& message,
                                                      const std::shared_ptr<detail::Responder>& responder) {
                           const Completion<R> completion(responder);
                           if constexpr (std::is_void_v<M>) {
                               detail::runHandler(*responder, [&] {
                                   if constexpr (std::is_void_v<R>) {
                                       handler();
                                       completion();
                                   } else {
                                       completion(handler());
                                   }
                               });
                           } else {
                               auto decoded = detail::decodeMessage<M>(message, *responder);
                               if (!decoded) return;
                               detail::runHandler(*responder, [&] {
                                   if constexpr (std::is_void_v<R>) {
                                       handler(*decoded);
                                       completion();
                                   } else {
                                       completion(handler(*decoded));
                                   }
                               });
                           }
                       });
    }

    template <class M, class R>
    void registerAsyncRoute(const Route<M, R>& route, typename Handlers<M, R>::Async handler) {
        registerErased(route.descriptor(),
                       [handler = std::move(handler)](const std::optional<foundation::Value>& message,
                                                      const std::shared_ptr<detail::Responder>& responder) {
                           if constexpr (std::is_void_v<M>) {
                               detail::runHandler(*responder, [&] { handler(Completion<R>(responder)); });
                           } else {
                               auto decoded = detail::decodeMessage<M>(message, *responder);
                               if (!decoded) return;
                               detail::runHandler(*responder, [&] { handler(*decoded, Completion<R>(responder)); });
                           }
                       });
    }

    // Binds the socket (replacing a stale one that no server answers on) and serves on a thread of
    // its own. Throws when another server answers on the socket or the socket cannot be made.
    void start();
    // Stops accepting, breaks open connections and waits for running handlers; idempotent.
    void stop();

    const std::string& socketPath() const { return socketPath_; }
    // Bytes of requests the server holds: arriving, waiting for a handler or being handled.
    std::size_t bufferedRequestBytes() const;

private:
    struct State;
    using ErasedHandler =
        std::function<void(const std::optional<foundation::Value>&, const std::shared_ptr<detail::Responder>&)>;
    void registerErased(const RouteDescriptor& route, ErasedHandler handler);

    std::string socketPath_;
    mode_t socketMode_;
    std::shared_ptr<State> state_;
    std::thread readerThread_;
    FileDescriptor listener_;
    FileDescriptor wakeRead_;
    FileDescriptor wakeWrite_;
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    // Set once each. Atomic because `stop` (and the destructor) may run on another thread than
    // `start`; `started_` is also set under the state's mutex so that no route is registered after.
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
};

}  // namespace tarvelon::platform::xpc
