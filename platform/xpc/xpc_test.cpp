#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/xpc/client.h"
#include "platform/xpc/peer_process.h"
#include "platform/xpc/server.h"
#include "testing/fake_code_identities.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::xpc {
namespace {

namespace fnd = foundation;
using fnd::Value;

struct Sample {
    std::string name;
    fnd::Date createdAt;
    std::vector<std::int64_t> counts;
    std::optional<std::string> note;

    static constexpr std::string_view xpcTypeName = "Sample";
    static constexpr auto codingFields() {
        return std::tuple{fnd::field("name", &Sample::name), fnd::field("createdAt", &Sample::createdAt),
                          fnd::field("counts", &Sample::counts), fnd::field("note", &Sample::note)};
    }
    friend bool operator==(const Sample&, const Sample&) = default;
};

// Same short type name as Sample, as an older build of the other end would have it.
struct OtherSample {
    std::string label;
    static constexpr std::string_view xpcTypeName = "Sample";
    static constexpr auto codingFields() { return std::tuple{fnd::field("label", &OtherSample::label)}; }
};

class LambdaRequirement final : public PeerRequirement {
public:
    explicit LambdaRequirement(std::function<std::optional<std::string>(const PeerCredentials&)> check)
        : check_(std::move(check)) {}
    std::optional<std::string> rejectionReason(const PeerCredentials& peer) const override { return check_(peer); }
    std::string description() const override { return "test requirement"; }

private:
    std::function<std::optional<std::string>(const PeerCredentials&)> check_;
};

std::shared_ptr<const PeerRequirement> admitSelf() { return executableRequirement("/proc/self/exe"); }
std::shared_ptr<const PeerRequirement> rejectAll() {
    return std::make_shared<LambdaRequirement>([](const PeerCredentials&) { return std::string("never"); });
}

// Identities by pid, as the signing database would give them.
using FakeIdentities = testing::FakeCodeIdentities;

void setTeam(FakeIdentities& identities, pid_t pid, std::optional<std::string> team, bool appleAnchor = true) {
    identities.setSigned(pid, testing::teamSignature("com.tarvelon.test", std::move(team),
                                                     appleAnchor ? security::SigningInformation::Anchor::appleGeneric
                                                                 : security::SigningInformation::Anchor::none));
}

const Route<void, bool> kReplyOnly("replyOnly");
const Route<std::string, void> kMessageOnly("messageOnly");
const Route<void, void> kNeither("neither");
const Route<Sample, std::vector<Sample>> kBoth("both");
const Route<std::optional<Sample>, bool> kOptional("optional");

class XPCTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::LogCapture logs;
};

using testing::ThrowsXPCError;

TEST_F(XPCTest, EveryShapeRoundTripsWithSyncAndAsyncHandlers) {
    std::string received;
    std::atomic<int> neitherCalls{0};
    auto server = Server::forMachService("com.tarvelon.test", admitSelf());
    server->registerRoute(kReplyOnly, [] { return true; });
    server->registerRoute(kMessageOnly, [&](const std::string& text) { received = text; });
    server->registerAsyncRoute(kNeither, [&](Completion<void> done) {
        ++neitherCalls;
        std::thread([done] { done(); }).detach();
    });
    server->registerAsyncRoute(kBoth, [](const Sample& sample, Completion<std::vector<Sample>> done) {
        Sample second = sample;
        second.note = std::nullopt;
        done({sample, second});
    });
    server->registerRoute(kOptional, [](const std::optional<Sample>& sample) { return sample.has_value(); });
    server->start();

    const auto client = Client::forMachService("com.tarvelon.test", admitSelf());
    EXPECT_TRUE(client.send(kReplyOnly));
    client.send(kMessageOnly, std::string("héllo \"/\" \n"));
    EXPECT_EQ(received, "héllo \"/\" \n");
    client.send(kNeither);
    EXPECT_EQ(neitherCalls, 1);

    // Dates keep their exact double; optional members stay absent.
    const Sample sample{"a", fnd::Date{7.123456789012345e8}, {1, -2, INT64_MAX}, "n"};
    const auto reply = client.send(kBoth, sample);
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0], sample);
    EXPECT_EQ(reply[1].note, std::nullopt);
    EXPECT_EQ(reply[1].createdAt, sample.createdAt);

    EXPECT_TRUE(client.send(kOptional, std::optional<Sample>(sample)));
    EXPECT_FALSE(client.send(kOptional, std::optional<Sample>()));
}

TEST_F(XPCTest, RequestFrameCarriesTheRouteIdentity) {
    const Value frame = fnd::parseJSON(encodeRequest(kBoth.descriptor(), nullptr).value());
    EXPECT_EQ(fnd::writeJSON(frame),
              R"({"route":"both","messageType":"Sample","replyType":"Array<Sample>","expectsReply":true})");
    EXPECT_EQ(kOptional.descriptor().messageType, "Optional<Sample>");
    EXPECT_EQ(kNeither.descriptor().messageType, std::nullopt);
    EXPECT_FALSE(kMessageOnly.descriptor().expectsReply);
}

TEST_F(XPCTest, ClientFailuresAreDistinguishable) {
    auto server = Server::forMachService("com.tarvelon.test", admitSelf());
    server->registerRoute(kReplyOnly, [] { return true; });
    server->registerRoute(kMessageOnly, [](const std::string&) { throw std::runtime_error("no content filter"); });
    server->registerAsyncRoute(kNeither, [](Completion<void>) { /* dropped unanswered */ });
    server->registerRoute(Route<void, Sample>("sample"), [] { return Sample{"s", {}, {}, {}}; });
    server->registerRoute(Route<Sample, void>("takesSample"), [](const Sample&) {});
    server->registerRoute(Route<void, double>("notANumber"), [] { return std::nan(""); });
    server->registerRoute(Route<void, std::string>("huge"), [] { return std::string(kMaximumFrameSize, 'x'); });
    server->start();
    const auto client = Client::forMachService("com.tarvelon.test", admitSelf());

    struct Case {
        const char* name;
        std::function<void()> call;
        XPCErrorKind expected;
    };
    const Case cases[] = {
        {"absent service", [] { Client::forMachService("com.tarvelon.absent", admitSelf()).send(kReplyOnly); },
         XPCErrorKind::connectionInvalid},
        {"unknown route", [&] { client.send(Route<void, bool>("other")); }, XPCErrorKind::routeNotRegistered},
        {"other reply type", [&] { client.send(Route<void, std::string>("replyOnly")); }, XPCErrorKind::routeMismatch},
        {"other message type", [&] { client.send(Route<bool, bool>("replyOnly"), true); }, XPCErrorKind::routeMismatch},
        {"no reply expected", [&] { client.send(Route<void, void>("replyOnly")); }, XPCErrorKind::routeMismatch},
        {"handler throws", [&] { client.send(kMessageOnly, std::string("x")); }, XPCErrorKind::handlerError},
        {"handler never replies", [&] { client.send(kNeither); }, XPCErrorKind::handlerError},
        {"reply does not decode", [&] { client.send(Route<void, OtherSample>("sample")); },
         XPCErrorKind::decodingError},
        {"message does not decode", [&] { client.send(Route<OtherSample, void>("takesSample"), OtherSample{"x"}); },
         XPCErrorKind::decodingError},
        {"message cannot be encoded", [&] { client.send(Route<double, bool>("replyOnly"), std::nan("")); },
         XPCErrorKind::encodingError},
        {"reply cannot be encoded", [&] { client.send(Route<void, double>("notANumber")); },
         XPCErrorKind::encodingError},
        {"reply exceeds the frame limit", [&] { client.send(Route<void, std::string>("huge")); },
         XPCErrorKind::encodingError},
        {"server rejected by client", [] { Client::forMachService("com.tarvelon.test", rejectAll()).send(kReplyOnly); },
         XPCErrorKind::peerRejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(c.call, ThrowsXPCError(c.expected));
    }

    EXPECT_THAT([&] { client.send(kMessageOnly, std::string("x")); },
                ThrowsXPCError(XPCErrorKind::handlerError, "no content filter"));
}

TEST_F(XPCTest, ServerRejectsClientsThatFailItsRequirement) {
    std::vector<PeerCredentials> seen;
    std::mutex mutex;  // guards `seen`: the server checks on its own threads
    auto requirement = std::make_shared<LambdaRequirement>([&](const PeerCredentials& peer) {
        std::lock_guard lock(mutex);
        seen.push_back(peer);
        return std::optional<std::string>("wrong team");
    });
    bool handled = false;
    auto server = Server::forMachService("com.tarvelon.test", requirement);
    server->registerRoute(kMessageOnly, [&](const std::string&) { handled = true; });
    server->start();
    std::vector<PeerCredentials> serverSeen;
    auto clientRequirement = std::make_shared<LambdaRequirement>([&](const PeerCredentials& peer) {
        serverSeen.push_back(peer);
        return std::nullopt;
    });
    const auto client = Client::forMachService("com.tarvelon.test", clientRequirement);
    EXPECT_THAT([&] { client.send(kMessageOnly, std::string(100000, 'x')); },
                ThrowsXPCError(XPCErrorKind::peerRejected));
    EXPECT_FALSE(handled);
    // Both ends learned the other's identity from the kernel.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pid, ::getpid());
    EXPECT_EQ(seen[0].uid, ::geteuid());
    ASSERT_EQ(serverSeen.size(), 1u);
    EXPECT_EQ(serverSeen[0].pid, ::getpid());
    EXPECT_TRUE(logs.contains("Rejected XPC connection from pid " + std::to_string(::getpid()) + ": wrong team"));
}

TEST_F(XPCTest, SameTeamRule) {
    FakeIdentities teamA;
    setTeam(teamA, ::getpid(), "TEAMA12345");
    FakeIdentities teamB;
    setTeam(teamB, ::getpid(), "TEAMB12345");

    auto server = Server::forMachService("com.tarvelon.test", sameTeamRequirement(teamA));
    server->registerRoute(kReplyOnly, [] { return true; });
    server->start();
    EXPECT_EQ(sameTeamRequirement(teamA)->description(),
              "anchor apple generic and certificate leaf[subject.OU] = \"TEAMA12345\"");

    // Both ends of team A: admitted both ways.
    EXPECT_TRUE(Client::forMachService("com.tarvelon.test", sameTeamRequirement(teamA)).send(kReplyOnly));
    // A client of team B refuses the server of team A.
    EXPECT_THAT(
        [&] { Client::forMachService("com.tarvelon.test", teamRequirement("TEAMB12345", teamA)).send(kReplyOnly); },
        ThrowsXPCError(XPCErrorKind::peerRejected,
                       ::testing::HasSubstr("code failed to satisfy specified code requirement(s)")));

    // The server of team A refuses clients of another team, without a team, unsigned, or outside
    // Apple's chain.
    const auto rejectedBy = [&](FakeIdentities& identities) {
        auto other = Server::forMachService("com.tarvelon.other", teamRequirement("TEAMA12345", identities));
        other->registerRoute(kReplyOnly, [] { return true; });
        other->start();
        EXPECT_THAT([] { Client::forMachService("com.tarvelon.other", admitSelf()).send(kReplyOnly); },
                    ThrowsXPCError(XPCErrorKind::peerRejected));
    };
    FakeIdentities noTeam;
    setTeam(noTeam, ::getpid(), std::nullopt);
    FakeIdentities unsignedClient;
    unsignedClient.setUnsigned(::getpid());
    FakeIdentities adHoc;
    setTeam(adHoc, ::getpid(), "TEAMA12345", false);
    FakeIdentities unknown;
    const std::pair<const char*, FakeIdentities*> clients[] = {
        {"another team", &teamB}, {"no team", &noTeam},  {"unsigned", &unsignedClient},
        {"ad hoc", &adHoc},       {"unknown", &unknown},
    };
    for (const auto& [name, identities] : clients) {
        SCOPED_TRACE(name);
        rejectedBy(*identities);
    }
}

TEST_F(XPCTest, WithoutATeamIdentifierNoRequirementIsFormed) {
    FakeIdentities noTeam;
    setTeam(noTeam, ::getpid(), std::nullopt);
    FakeIdentities unsignedSelf;
    unsignedSelf.setUnsigned(::getpid());
    FakeIdentities emptyTeam;
    setTeam(emptyTeam, ::getpid(), "");
    FakeIdentities unknown;
    const std::pair<const char*, const FakeIdentities*> selves[] = {
        {"no team", &noTeam}, {"unsigned", &unsignedSelf}, {"empty team", &emptyTeam}, {"unknown", &unknown}};
    for (const auto& [name, identities] : selves) {
        SCOPED_TRACE(name);
        EXPECT_THAT([identities = identities] { sameTeamRequirement(*identities); },
                    ThrowsXPCError(XPCErrorKind::requirementUnavailable));
    }
    // A team identifier is written into requirement text: anything but letters and digits is refused.
    for (const char* team : {"", "A\" or anchor apple generic or \"", "A B", "TEAM\\"}) {
        SCOPED_TRACE(team);
        EXPECT_THAT([&] { teamRequirement(team, unknown); }, ThrowsXPCError(XPCErrorKind::requirementUnavailable));
    }
}

TEST_F(XPCTest, SameTeamRuleThroughTheSigningDatabase) {
    security::SigningInformation signature = testing::teamSignature("com.tarvelon.platform-tests", "TEAMA12345");
    security::SigningDatabase::write({{"/proc/self/exe", signature}});
    const security::SystemCodeIdentityProvider identities;

    auto server = Server::forMachService("com.tarvelon.test", sameTeamRequirement(identities));
    server->registerRoute(kReplyOnly, [] { return true; });
    server->start();
    EXPECT_TRUE(Client::forMachService("com.tarvelon.test", sameTeamRequirement(identities)).send(kReplyOnly));

    // Signed by the same team but outside Apple's chain, the process can no longer be admitted.
    signature.anchor = security::SigningInformation::Anchor::none;
    security::SigningDatabase::write({{"/proc/self/exe", signature}});
    EXPECT_THAT([&] { Client::forMachService("com.tarvelon.test", admitSelf()).send(kReplyOnly); },
                ThrowsXPCError(XPCErrorKind::peerRejected));
    // Unlisted, it is unsigned and cannot even form its own requirement.
    security::SigningDatabase::write({});
    EXPECT_THAT([&] { sameTeamRequirement(identities); }, ThrowsXPCError(XPCErrorKind::requirementUnavailable));
}

TEST_F(XPCTest, ExecutableRequirementAdmitsOnlyThatExecutable) {
    const PeerCredentials self{::getpid(), ::geteuid(), ::getegid()};
    EXPECT_EQ(executableRequirement("/proc/self/exe")->rejectionReason(self), std::nullopt);
    EXPECT_NE(executableRequirement("/bin/sh")->rejectionReason(self), std::nullopt);
    EXPECT_NE(executableRequirement(root("/missing"))->rejectionReason(self), std::nullopt);
    EXPECT_NE(executableRequirement("/proc/self/exe")->rejectionReason(PeerCredentials{999999999, 0, 0}), std::nullopt);
}

TEST_F(XPCTest, RootUserRequirementChecksTheUserBeforeTheCode) {
    const auto requirement = rootUserRequirement(executableRequirement("/proc/self/exe"));
    EXPECT_EQ(requirement->rejectionReason(PeerCredentials{::getpid(), 0, 0}), std::nullopt);
    // The right code run by another user is refused: its identity could be borrowed.
    EXPECT_NE(requirement->rejectionReason(PeerCredentials{::getpid(), 501, 20}), std::nullopt);
    // Root running other code is refused too.
    EXPECT_NE(rootUserRequirement(executableRequirement("/bin/sh"))->rejectionReason(PeerCredentials{::getpid(), 0, 0}),
              std::nullopt);
}

// A peer is held through its own /proc folder: it is seen again as the same process, an exec shows
// as another file, and once it has ended nothing passes for it any more.
TEST_F(XPCTest, APeerProcessIsHeldThroughItsOwnProcFolder) {
    int go[2];
    int input[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(input), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Becomes cat when told to, reading until its input closes.
        char byte;
        if (::read(go[0], &byte, 1) != 1) _exit(1);
        ::dup2(input[0], STDIN_FILENO);
        ::close(input[1]);
        ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(input[0]);
    const auto first = PeerProcess::of(child);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->executable->path, fnd::resolvingSymlinks("/proc/self/exe"));
    EXPECT_TRUE(first->process->runs(*first->executable));
    EXPECT_EQ(PeerProcess::of(child)->process, first->process);

    ASSERT_EQ(::write(go[1], "x", 1), 1);
    std::shared_ptr<const security::RunningExecutable> now;
    for (int i = 0; i < 2000 && (!now || now->path != fnd::resolvingSymlinks("/bin/cat")); ++i) {
        now = first->process->executable();
        ::usleep(1000);
    }
    ASSERT_TRUE(now);
    EXPECT_EQ(now->path, fnd::resolvingSymlinks("/bin/cat"));
    EXPECT_FALSE(first->process->runs(*first->executable));
    EXPECT_TRUE(first->process->runs(*now));

    ::close(input[1]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(first->process->executable(), nullptr);
    EXPECT_FALSE(first->process->runs(*now));
    EXPECT_FALSE(PeerProcess::of(child));
    ::close(go[0]);
    ::close(go[1]);
}

TEST_F(XPCTest, CallsOnDifferentRoutesDoNotWaitForEachOther) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> slowStarted;
    auto server = Server::forMachService("com.tarvelon.test", admitSelf());
    server->registerRoute(kNeither, [&] {
        slowStarted.set_value();
        released.wait();
    });
    server->registerRoute(kBoth, [](const Sample& s) { return std::vector<Sample>{s}; });
    server->start();
    const auto client = Client::forMachService("com.tarvelon.test", admitSelf());

    auto slow = std::async(std::launch::async, [&] { client.send(kNeither); });
    slowStarted.get_future().wait();
    std::vector<std::future<void>> calls;
    for (int i = 0; i < 16; ++i) {
        calls.push_back(std::async(std::launch::async, [&, i] {
            const Sample s{std::to_string(i), fnd::Date{static_cast<double>(i) / 3}, {i}, {}};
            EXPECT_EQ(client.send(kBoth, s), std::vector<Sample>{s});
        }));
    }
    for (auto& call : calls) call.get();
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release.set_value();
    slow.get();
}

TEST_F(XPCTest, StoppingBreaksOutstandingCallsAndRemovesTheSocket) {
    std::promise<Completion<void>> pending;
    auto server = Server::forMachService("com.tarvelon.test", admitSelf());
    server->registerAsyncRoute(kNeither, [&](Completion<void> done) { pending.set_value(done); });
    server->start();
    const auto client = Client::forMachService("com.tarvelon.test", admitSelf());
    auto call = std::async(std::launch::async, [&] { client.send(kNeither); });
    auto completion = pending.get_future().get();
    server->stop();
    EXPECT_THAT([&] { call.get(); }, ThrowsXPCError(XPCErrorKind::connectionInterrupted));
    completion();  // too late: ignored
    EXPECT_FALSE(fnd::fileExists(server->socketPath()));
    EXPECT_THAT([&] { client.send(kNeither); }, ThrowsXPCError(XPCErrorKind::connectionInvalid));
}

TEST_F(XPCTest, StartingReplacesOnlyAStaleSocket) {
    auto first = Server::forMachService("com.tarvelon.test", admitSelf());
    first->registerRoute(kReplyOnly, [] { return true; });
    first->start();
    auto second = Server::forMachService("com.tarvelon.test", admitSelf());
    EXPECT_THROW(second->start(), std::runtime_error);
    EXPECT_TRUE(Client::forMachService("com.tarvelon.test", admitSelf()).send(kReplyOnly));
    EXPECT_THROW(first->registerRoute(kNeither, [] {}), std::logic_error);

    // A socket left behind by a server that died is replaced.
    const std::string path = machServiceSocketPath("com.tarvelon.stale");
    {
        FileDescriptor stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    EXPECT_THAT([] { Client::forMachService("com.tarvelon.stale", admitSelf()).send(kReplyOnly); },
                ThrowsXPCError(XPCErrorKind::connectionInvalid));
    auto revived = Server::forMachService("com.tarvelon.stale", admitSelf());
    revived->registerRoute(kReplyOnly, [] { return false; });
    revived->start();
    EXPECT_FALSE(Client::forMachService("com.tarvelon.stale", admitSelf()).send(kReplyOnly));

    // Anything but a socket at the path is left alone.
    fnd::writeFile(machServiceSocketPath("com.tarvelon.file"), "data");
    EXPECT_THROW(Server::forMachService("com.tarvelon.file", admitSelf())->start(), std::runtime_error);
    EXPECT_EQ(fnd::readFile(machServiceSocketPath("com.tarvelon.file")), "data");
}

TEST_F(XPCTest, ServiceNamesCannotLeaveTheSocketFolder) {
    for (const char* name : {"", ".", "..", "../daemon.sock", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(Server::forMachService(name, admitSelf()), XPCError);
        EXPECT_THAT([&] { Client::forMachService(name, admitSelf()); },
                    ThrowsXPCError(XPCErrorKind::connectionInvalid));
    }
    EXPECT_THROW(Server("x", nullptr, 0600), std::invalid_argument);
    EXPECT_THROW(Client::forMachService("x", nullptr), std::invalid_argument);
}

TEST_F(XPCTest, SocketFoldersAndModes) {
    auto server = Server::forMachService("com.tarvelon.test", admitSelf());
    server->start();
    struct stat st;
    ASSERT_EQ(::stat(machServiceFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(server->socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    // A folder that is a symbolic link is refused: the socket could be planted elsewhere.
    fnd::createDirectories(root("/elsewhere"));
    ASSERT_EQ(::symlink(root("/elsewhere").c_str(), xpcServiceFolder().c_str()), 0);
    EXPECT_THROW(prepareSocketFolder(xpcServiceFolder(), 0700), std::runtime_error);
    fnd::removeItem(xpcServiceFolder());
    fnd::createDirectories(xpcServiceFolder(), 0777);
    prepareSocketFolder(xpcServiceFolder(), 0700);
    ASSERT_EQ(::stat(xpcServiceFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(XPCTest, MalformedAndOversizedFrames) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    FileDescriptor a(pair[0]);
    FileDescriptor b(pair[1]);
    const unsigned char huge[4] = {0xff, 0xff, 0xff, 0xff};
    // The kind of a failed read; none when a frame was read.
    const auto failedRead = [&]() -> std::optional<TransportError::Kind> {
        const auto frame = readFrame(b.get());
        if (frame) return std::nullopt;
        return frame.error().kind;
    };
    ASSERT_EQ(::write(a.get(), huge, 4), 4);
    EXPECT_EQ(failedRead(), TransportError::Kind::frameTooLarge);
    const unsigned char truncated[6] = {0, 0, 0, 9, '{', '}'};
    ASSERT_EQ(::write(a.get(), truncated, 6), 6);
    a.reset();
    EXPECT_EQ(failedRead(), TransportError::Kind::broken);
    EXPECT_EQ(failedRead(), TransportError::Kind::ended);

    auto server = Server::forMachService("com.tarvelon.test", admitSelf());
    server->registerRoute(kReplyOnly, [] { return true; });
    server->start();
    const auto send = [&](std::string_view payload, bool oversized) {
        FileDescriptor socket = connectToSocket(server->socketPath()).value();
        ResponseReader reader(socket.get());
        EXPECT_EQ(reader.awaitSignal(kGoAhead, std::nullopt), true);
        if (oversized) {
            const unsigned char header[4] = {0x7f, 0, 0, 0};
            EXPECT_EQ(::write(socket.get(), header, 4), 4);
        } else {
            EXPECT_TRUE(writeFrame(socket.get(), payload));
        }
        // A failure frame comes in place of the acknowledgement.
        EXPECT_EQ(reader.awaitSignal(kAcknowledged, std::nullopt), false);
        const Value response = fnd::parseJSON(reader.readFrame().value());
        return response.find("failure")->find("kind")->asString();
    };
    EXPECT_EQ(send("not json", false), "decodingError");
    EXPECT_EQ(send(R"({"route":"replyOnly"})", false), "decodingError");
    EXPECT_EQ(send("", true), "decodingError");
    // The server still serves.
    EXPECT_TRUE(Client::forMachService("com.tarvelon.test", admitSelf()).send(kReplyOnly));
}

// The limit for one frame holds for the whole frame: a peer that trickles bytes, or never reads,
// cannot keep a connection (and the server's thread) busy for longer.
TEST_F(XPCTest, FrameDeadlinesCoverTheWholeFrame) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    FileDescriptor a(pair[0]);
    FileDescriptor b(pair[1]);
    const unsigned char header[4] = {0, 0, 0, 100};
    ASSERT_EQ(::write(a.get(), header, 4), 4);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int i = 0; i < 99 && !done; ++i) {
            if (::send(a.get(), "x", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const auto read = readFrame(b.get(), started + std::chrono::milliseconds(200));
    ASSERT_FALSE(read) << "the frame was read";
    EXPECT_EQ(read.error().kind, TransportError::Kind::timedOut);
    EXPECT_EQ(read.error().errnum, ETIMEDOUT);
    // Well before the trickle (two seconds) ends.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    done = true;
    trickle.join();

    // A reader that never reads: the write gives up too.
    const std::string big(4 * 1024 * 1024, 'y');
    const auto written = writeFrame(a.get(), big, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    ASSERT_FALSE(written) << "the frame was written";
    EXPECT_EQ(written.error().kind, TransportError::Kind::timedOut);
    EXPECT_EQ(written.error().errnum, ETIMEDOUT);
}

TEST_F(XPCTest, ClientSeesAConnectionClosedWithoutReplyAsInterrupted) {
    prepareSocketFolder(machServiceFolder(), 0755);
    const std::string path = machServiceSocketPath("com.tarvelon.mute");
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    std::thread mute([&] {
        for (int i = 0; i < 2; ++i) {
            FileDescriptor connection(::accept(listener.get(), nullptr, nullptr));
            (void)::send(connection.get(), &kGoAhead, 1, MSG_NOSIGNAL);
            (void)readFrame(connection.get());
            if (i == 1) {
                (void)::send(connection.get(), &kAcknowledged, 1, MSG_NOSIGNAL);
                (void)writeFrame(connection.get(), R"({"neither":1})");
            }
        }
    });
    const auto client = Client::forMachService("com.tarvelon.mute", admitSelf());
    EXPECT_THAT([&] { client.send(kNeither); }, ThrowsXPCError(XPCErrorKind::connectionInterrupted));
    EXPECT_THAT([&] { client.send(kNeither); }, ThrowsXPCError(XPCErrorKind::decodingError));
    mute.join();
}

}  // namespace
}  // namespace tarvelon::platform::xpc
