#include "app/extension/system_extension_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "platform/xpc/server.h"
#include "testing/application_bundle.h"
#include "testing/system_extensions.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
namespace sx = platform::system_extensions;
using Request = sx::Request;
using Delegate = sx::RequestDelegate;

constexpr const char* kIdentifier = "com.tarvelon.sysext";

sx::ExtensionCopy copy(std::string version, bool uninstalling = false) {
    return sx::ExtensionCopy{kIdentifier, std::move(version), true, false, uninstalling};
}

// One callback of the system.
struct Callback {
    enum class Kind { replacement, needsApproval, finish, fail, found };
    Kind kind = Kind::finish;
    std::string existing, proposed;        // replacement
    int code = 0;                          // fail
    std::vector<sx::ExtensionCopy> found;  // found

    static Callback of(Kind kind) {
        Callback callback;
        callback.kind = kind;
        return callback;
    }
    static Callback replacement(std::string existing, std::string proposed) {
        Callback callback = of(Kind::replacement);
        callback.existing = std::move(existing);
        callback.proposed = std::move(proposed);
        return callback;
    }
    static Callback needsApproval() { return of(Kind::needsApproval); }
    static Callback finish() { return of(Kind::finish); }
    static Callback fail(int code) {
        Callback callback = of(Kind::fail);
        callback.code = code;
        return callback;
    }
    static Callback properties(std::vector<sx::ExtensionCopy> copies) {
        Callback callback = of(Kind::found);
        callback.found = std::move(copies);
        return callback;
    }
};

// Sends the callbacks in order; records the replacement answers ("cancel", "replace").
struct Sequence {
    std::vector<Callback> callbacks;
    std::shared_ptr<std::vector<std::string>> answers = std::make_shared<std::vector<std::string>>();

    testing::ScriptedExtensionManager::Script script() const {
        return [callbacks = callbacks, answers = answers](const Request& request, Delegate& delegate) {
            for (const auto& callback : callbacks) {
                switch (callback.kind) {
                    case Callback::Kind::replacement: {
                        const auto action = delegate.actionForReplacingExtension(request, copy(callback.existing),
                                                                                 copy(callback.proposed));
                        answers->push_back(action == sx::ReplacementAction::cancel ? "cancel" : "replace");
                        break;
                    }
                    case Callback::Kind::needsApproval:
                        delegate.requestNeedsUserApproval(request);
                        break;
                    case Callback::Kind::finish:
                        delegate.didFinishWithResult(request, sx::RequestResult::completed);
                        break;
                    case Callback::Kind::fail:
                        delegate.didFailWithError(request, sx::SystemExtensionError(callback.code, "scripted"));
                        break;
                    case Callback::Kind::found:
                        delegate.foundProperties(request, callback.found);
                        break;
                }
            }
        };
    }
};

enum class Notices { served, notServed, noConnection };

// The handler over a scripted manager, in a test root with the application bundle and, unless told
// otherwise, the running extension's endpoint that records the update notices.
struct Requests {
    testing::TempRoot root;
    testing::LogCapture logs;
    testing::ApplicationBundle bundle;
    platform::security::SystemCodeIdentityProvider identities;
    fnd::ManualContinuousClock clock;
    std::shared_ptr<testing::ScriptedExtensionManager> manager = std::make_shared<testing::ScriptedExtensionManager>();
    platform::oslog::Logger logger{"com.tarvelon.app", "requests-test"};
    std::unique_ptr<platform::xpc::Server> extension;
    std::mutex mutex;  // guards notices
    std::vector<bool> notices;
    std::unique_ptr<SystemExtensionRequestHandler> handler;

    explicit Requests(Notices served = Notices::served, std::optional<std::string> identifier = kIdentifier) {
        bundle.build(root);
        bundle.signAsOneTeam(root);
        if (served != Notices::noConnection) {
            namespace routes = common::DaemonToExtension;
            extension = routes::makeServer(fnd::Bundle(root(bundle.path) + "/Contents/Library/SystemExtensions/" +
                                                       bundle.systemExtension->folderName),
                                           identities);
            if (served == Notices::served) {
                extension->registerRoute(routes::setExtensionUpdateInProgress(), [this](const bool& inProgress) {
                    std::lock_guard lock(mutex);
                    notices.push_back(inProgress);
                });
            }
            extension->start();
        }
        std::function<common::ExtensionConnection()> connect = [this] {
            return common::ExtensionConnection::forApplication(fnd::Bundle(root(bundle.path)), identities);
        };
        if (served == Notices::noConnection) {
            connect = []() -> common::ExtensionConnection { throw std::runtime_error("no extension bundle"); };
        }
        handler = std::make_unique<SystemExtensionRequestHandler>(manager, identifier, connect, clock);
    }

    ~Requests() {
        handler.reset();
        if (extension) extension->stop();
    }

    std::vector<bool> sentNotices() {
        std::lock_guard lock(mutex);
        return notices;
    }
    std::vector<std::string> lines() const { return logs.messages("requests-test"); }
};

// "absent", a version, a result's text, or the error's text.
template <class F>
std::string outcomeOf(F&& operation) {
    try {
        return operation();
    } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
    }
}

const char* const kUnexpected = "extension properties delegate received an unexpected callback";

TEST(ExtensionRequests, EachDelegateAnswersTheCallbacksAsItsRequestNeeds) {
    enum class Operation { check, install, uninstall };
    struct Row {
        const char* name;
        Operation operation;
        std::vector<Callback> callbacks;
        std::string outcome;
        std::vector<std::string> answers;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> checkLines = {"Creating OSSystemExtensionRequest for status check",
                                                 "Submitting OSSystemExtensionRequest for status check",
                                                 "Request successfully submitted"};
    const auto withCheckLines = [&](std::vector<std::string> more) {
        std::vector<std::string> lines = checkLines;
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    const std::vector<Row> rows = {
        {"check, nothing installed", Operation::check, {Callback::properties({})}, "absent", {}, checkLines},
        {"check, only a copy being uninstalled",
         Operation::check,
         {Callback::properties({copy("0.9", true)})},
         "absent",
         {},
         checkLines},
        {"check skips the copy being uninstalled",
         Operation::check,
         {Callback::properties({copy("0.9", true), copy("1.0"), copy("1.1")})},
         "1.0",
         {},
         withCheckLines({"Found an installed extension with version 1.0"})},
        {"check, unexpected callbacks, then a failure",
         Operation::check,
         {Callback::replacement("1.0", "1.1"), Callback::needsApproval(), Callback::finish(), Callback::fail(9)},
         "error: status request returned OSSystemExtensionErrorDomain error 9 (validation failed)",
         {"cancel"},
         withCheckLines({kUnexpected, kUnexpected, kUnexpected})},
        {"install replaces silently and finishes",
         Operation::install,
         {Callback::replacement("1.0", "1.0"), Callback::finish()},
         "installed",
         {"replace"},
         {}},
        {"install needs approval", Operation::install, {Callback::needsApproval()}, "needsUserApproval", {}, {}},
        {"install fails",
         Operation::install,
         {Callback::fail(13)},
         "error: install request returned OSSystemExtensionErrorDomain error 13 (authorization required)",
         {},
         {}},
        {"uninstall waits past unexpected callbacks",
         Operation::uninstall,
         {Callback::replacement("1.0", "1.1"), Callback::needsApproval(), Callback::finish()},
         "done",
         {"replace"},
         {"Unexpected request for extension replacement on uninstall",
          "Unexpected request for user approval on extension uninstall"}},
        {"uninstall fails",
         Operation::uninstall,
         {Callback::fail(4)},
         "error: uninstall request returned OSSystemExtensionErrorDomain error 4 (extension not found)",
         {},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Requests requests;
        const Sequence sequence{row.callbacks};
        requests.manager->setScript(sequence.script());
        const std::string outcome = outcomeOf([&]() -> std::string {
            switch (row.operation) {
                case Operation::check: {
                    const auto properties = requests.handler->check(&requests.logger);
                    return properties ? properties->bundleShortVersion : "absent";
                }
                case Operation::install:
                    return std::string(rawValue(requests.handler->install(&requests.logger)));
                case Operation::uninstall:
                    requests.handler->uninstall(&requests.logger);
                    return "done";
            }
            return {};
        });
        EXPECT_EQ(outcome, row.outcome);
        testing::ScriptedExtensionManager::flush(*requests.manager->requests().at(0));
        EXPECT_EQ(*sequence.answers, row.answers);
        // The caller's own lines and the callbacks' lines on the queue may interleave.
        EXPECT_THAT(requests.lines(), ::testing::UnorderedElementsAreArray(row.lines));
        EXPECT_EQ(requests.manager->requests().at(0)->identifier(), kIdentifier);
        EXPECT_EQ(requests.manager->requests().at(0)->queue().label(), "com.tarvelon.app.system-extension-requests");
    }
}

TEST(ExtensionRequests, AnUpdateNotifiesTheExtensionAndDecidesByTheShortVersionText) {
    struct Row {
        const char* name;
        Notices notices;
        std::vector<Callback> callbacks;
        std::string outcome;
        std::vector<std::string> answers;
        std::vector<bool> sent;
        std::vector<std::int64_t> waits;
    };
    const std::vector<Row> rows = {
        // The system follows a cancelled replacement with a failure, which changes nothing.
        {"equal versions",
         Notices::served,
         {Callback::replacement("1.0", "1.0"), Callback::fail(11)},
         "alreadyUpToDate",
         {"cancel"},
         {true, false},
         {2}},
        {"a lower proposed version replaces",
         Notices::served,
         {Callback::replacement("1.10", "1.9"), Callback::finish()},
         "didUpdate",
         {"replace"},
         {true},
         {2}},
        {"a higher proposed version replaces",
         Notices::served,
         {Callback::replacement("1.9", "1.10"), Callback::finish()},
         "didUpdate",
         {"replace"},
         {true},
         {2}},
        {"approval needed; the later finish changes nothing",
         Notices::served,
         {Callback::replacement("1.0", "1.1"), Callback::needsApproval(), Callback::finish()},
         "awaitingUserApproval",
         {"replace"},
         {true, false},
         {2}},
        {"a failure comes after the false notice",
         Notices::served,
         {Callback::replacement("1.0", "1.1"), Callback::fail(9)},
         "error: update request returned OSSystemExtensionErrorDomain error 9 (validation failed)",
         {"replace"},
         {true, false},
         {2}},
        {"an extension without the notice route: no wait",
         Notices::notServed,
         {Callback::finish()},
         "didUpdate",
         {},
         {},
         {}},
        {"no connection: no wait", Notices::noConnection, {Callback::finish()}, "didUpdate", {}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Requests requests(row.notices);
        const Sequence sequence{row.callbacks};
        requests.manager->setScript(sequence.script());
        const std::string outcome =
            outcomeOf([&] { return std::string(rawValue(requests.handler->update(&requests.logger))); });
        EXPECT_EQ(outcome, row.outcome);
        testing::ScriptedExtensionManager::flush(*requests.manager->requests().at(0));
        EXPECT_EQ(*sequence.answers, row.answers);
        EXPECT_EQ(requests.sentNotices(), row.sent);
        EXPECT_EQ(requests.clock.sleepSeconds(), row.waits);

        const auto lines = requests.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Notifying extension that update is in progress");
        if (row.waits.empty()) {
            EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(
                                   "Error calling setExtensionUpdateInProgress (expected for older extensions): ")));
        } else {
            EXPECT_THAT(lines, ::testing::Contains(
                                   "Called setExtensionUpdateInProgress, waiting 2s for ES cache to stabilize"));
        }
        EXPECT_EQ(lines.back(), row.outcome == "didUpdate"
                                    ? "Extension successfully upgraded"
                                    : "No upgrade performed, notifying extension that update is no longer in progress");
    }
}

TEST(ExtensionRequests, ALateCallbackFindsNoCallerAndChangesNothing) {
    Requests requests;
    const Sequence sequence{{Callback::replacement("1.0", "1.1"), Callback::needsApproval()}};
    requests.manager->setScript(sequence.script());
    EXPECT_EQ(requests.handler->update(&requests.logger), UpdateResult::awaitingUserApproval);
    const auto lines = requests.lines();

    // The request still holds its delegate; the system answers long after the caller went.
    const auto request = requests.manager->requests().at(0);
    requests.manager->send(request, [](const Request& request, Delegate& delegate) {
        delegate.didFinishWithResult(request, sx::RequestResult::willCompleteAfterReboot);
        delegate.didFailWithError(request, sx::SystemExtensionError(1, "late"));
        delegate.requestNeedsUserApproval(request);
    });
    testing::ScriptedExtensionManager::flush(*request);
    EXPECT_EQ(requests.sentNotices(), (std::vector<bool>{true, false}));
    EXPECT_EQ(requests.lines(), lines);
}

TEST(ExtensionRequests, WithoutALoggerNothingIsLogged) {
    Requests requests(Notices::noConnection);
    requests.manager->setScript(Sequence{{Callback::replacement("1.0", "1.1"), Callback::needsApproval(),
                                          Callback::finish(), Callback::properties({copy("1.0")})}}
                                    .script());
    EXPECT_EQ(requests.handler->check(nullptr), (ExtensionProperties{true, false, "1.0"}));
    requests.manager->setScript(Sequence{{Callback::needsApproval(), Callback::fail(1)}}.script());
    EXPECT_THROW(requests.handler->uninstall(nullptr), RequestError);
    requests.manager->setScript(Sequence{{Callback::replacement("1.0", "1.1"), Callback::fail(9)}}.script());
    EXPECT_THROW(requests.handler->update(nullptr), RequestError);
    for (const auto& request : requests.manager->requests()) testing::ScriptedExtensionManager::flush(*request);
    EXPECT_THAT(requests.logs.messages(), ::testing::IsEmpty());
}

TEST(ExtensionRequests, AStatusCheckIsAnsweredWhileAnUninstallWaitsForApproval) {
    Requests requests;
    requests.manager->setScript(Sequence{{Callback::needsApproval()}}.script());
    auto uninstall = std::async(std::launch::async, [&] { requests.handler->uninstall(&requests.logger); });
    ASSERT_TRUE(requests.manager->waitForRequests(1));
    const auto waiting = requests.manager->requests().at(0);
    testing::ScriptedExtensionManager::flush(*waiting);

    requests.manager->setScript(Sequence{{Callback::properties({copy("1.0")})}}.script());
    EXPECT_EQ(requests.handler->check(), (ExtensionProperties{true, false, "1.0"}));
    EXPECT_EQ(uninstall.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    requests.manager->send(waiting, [](const Request& request, Delegate& delegate) {
        delegate.didFinishWithResult(request, sx::RequestResult::completed);
    });
    uninstall.get();
    EXPECT_EQ(waiting->kind(), Request::Kind::deactivation);
}

TEST(ExtensionRequests, AnExtensionWithoutIdentifierFailsEveryRequestUnsubmitted) {
    for (const std::optional<std::string>& identifier :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        Requests requests(Notices::served, identifier);
        const auto text = [](const char* type) {
            return std::string("error: ") + type +
                   " request returned OSSystemExtensionErrorDomain error 5 (extension missing identifier)";
        };
        EXPECT_EQ(outcomeOf([&] { return requests.handler->check() ? "present" : "absent"; }), text("status"));
        EXPECT_EQ(outcomeOf([&] { return std::string(rawValue(requests.handler->install())); }), text("install"));
        EXPECT_EQ(outcomeOf([&] { return std::string(rawValue(requests.handler->update(&requests.logger))); }),
                  text("update"));
        EXPECT_EQ(outcomeOf([&] {
                      requests.handler->uninstall(nullptr);
                      return std::string();
                  }),
                  text("uninstall"));
        EXPECT_TRUE(requests.manager->requests().empty());
        EXPECT_TRUE(requests.sentNotices().empty());
    }
}

TEST(ExtensionRequests, ResultsAndErrorsKeepTheirTexts) {
    for (const auto result :
         {UpdateResult::didUpdate, UpdateResult::alreadyUpToDate, UpdateResult::awaitingUserApproval}) {
        EXPECT_EQ(updateResultFromRawValue(rawValue(result)), result);
    }
    for (const char* text : {"", "DidUpdate", "didUpdate ", "installed"}) {
        EXPECT_EQ(updateResultFromRawValue(text), std::nullopt) << text;
    }
    const std::vector<std::pair<int, std::string>> codes = {
        {0, "unrecognized error code"}, {5, "extension missing identifier"}, {11, "request canceled"},
        {12, "request superseded"},     {14, "unrecognized error code"},
    };
    for (const auto& [code, message] : codes) {
        EXPECT_EQ(RequestError("update", code).localizedDescription(),
                  "update request returned OSSystemExtensionErrorDomain error " + std::to_string(code) + " (" +
                      message + ")");
    }
}

}  // namespace
}  // namespace tarvelon::app
