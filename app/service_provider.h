#pragma once

// The daemon's side of SysextService, the one gRPC service it serves on its socket.

#include <grpcpp/grpcpp.h>

#include <exception>
#include <utility>

#include "tarvelon/agent/darwin/v1/sysext_service.grpc.pb.h"

namespace tarvelon::app {

namespace sysext_v1 = ::tarvelon::agent::darwin::v1;

// The daemon's implementation of SysextService. grpc++ dispatches every call by the exact,
// case-sensitive method name of its path to the override of that method; any other name ends with
// UNIMPLEMENTED (12), and so does every method not overridden yet: the handlers arrive one by one.
// A request that does not decode as its method's message fails before any override runs.
//
// Each override forwards to its handler through `forwardToHandler` and adds nothing of its own.
// Calls run concurrently on grpc++'s threads and all of them share the one provider.
class ServiceProvider : public sysext_v1::SysextService::Service {
public:
    ServiceProvider();
};

// Runs one handler for a call and hands its outcome to grpc++: the reply with OK, or, when the
// handler fails, a non-OK status (UNKNOWN) that carries the failure's description, and no reply.
// Domain failures belong in the reply's `error` field; only the handlers whose query of the
// extension's state can fail end a call this way. No logging, time limit or other translation.
template <class Response, class Handler>
grpc::Status forwardToHandler(Response* response, Handler&& handler) {
    try {
        *response = std::forward<Handler>(handler)();
        return grpc::Status::OK;
    } catch (const std::exception& failure) {
        return grpc::Status(grpc::StatusCode::UNKNOWN, failure.what());
    }
}

}  // namespace tarvelon::app
