#pragma once

// Processors of endpoint-security messages: what an `EventMonitor` hands its messages to, one at a
// time and in arrival order, on its consumer thread.

#include "platform/endpoint_security/es_api.h"

namespace tarvelon::sysext {

class EventProcessing {
public:
    virtual ~EventProcessing() = default;

    // Runs once on the consumer thread, before the first message.
    virtual void start() = 0;
    // Handles one message. The processor owns the retain it is given and releases it exactly once,
    // possibly after returning (by keeping the handle); a handle dropped unreleased releases itself.
    virtual void process(platform::endpoint_security::RetainedMessage message) = 0;
    // After the messages that arrived together (one or more) have been handed over: a processor
    // that gathers work per message hands it on here, once per run instead of once per message.
    virtual void runHandled() {}
};

// The early-boot processor: releases every message unprocessed.
class DummyEventProcessor final : public EventProcessing {
public:
    void start() override {}
    void process(platform::endpoint_security::RetainedMessage message) override { message.release(); }
};

}  // namespace tarvelon::sysext
