#include "platform/security/audit_token.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

#include "platform/foundation/json.h"
#include "platform/security/code_signing.h"

namespace tarvelon::platform::security {
namespace {

AuditToken token(std::int32_t pid, std::int32_t version, std::uint32_t uid) {
    return AuditToken{
        .pid = pid, .pidVersion = version, .asid = 7, .ruid = uid, .euid = uid, .auid = uid, .rgid = 20, .egid = 20};
}

TEST(AuditToken, EqualityAndHashLookAtPidAndVersionOnly) {
    const AuditToken a = token(412, 3, 501);
    const AuditToken b = token(412, 3, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<AuditToken>{}(a), std::hash<AuditToken>{}(b));
    EXPECT_NE(a, token(412, 4, 501));
    EXPECT_NE(a, token(413, 3, 501));

    std::unordered_map<AuditToken, std::string> records;
    records[a] = "first";
    records[b] = "second";
    records[token(412, 4, 501)] = "other image";
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at(a), "second");
}

TEST(AuditToken, Description) {
    EXPECT_EQ(token(412, 3, 0).description(), "token:pid 412,ver 3");
    EXPECT_EQ(token(-1, 0, 0).description(), "token:pid -1,ver 0");
}

TEST(AuditToken, KeyedFormKeepsEveryFieldInOrder) {
    const AuditToken original{.pid = -5,
                              .pidVersion = 9,
                              .asid = 100001,
                              .ruid = 501,
                              .euid = 0,
                              .auid = 4294967295u,
                              .rgid = 20,
                              .egid = 80};
    const std::string json = foundation::encodeJSON(original);
    EXPECT_EQ(json,
              R"({"pid":-5,"pidVersion":9,"asid":100001,"ruid":501,"euid":0,"auid":4294967295,"rgid":20,"egid":80})");
    const auto decoded = foundation::decodeJSON<AuditToken>(json);
    EXPECT_EQ(decoded.bytes(), original.bytes());

    EXPECT_THROW(
        foundation::decodeJSON<AuditToken>(R"({"pid":1,"pidVersion":2,"asid":3,"ruid":4,"euid":5,"auid":6,"rgid":7})"),
        foundation::DecodingError);
    EXPECT_THROW(foundation::decodeJSON<AuditToken>(
                     R"({"pid":1,"pidVersion":2,"asid":3,"ruid":-4,"euid":5,"auid":6,"rgid":7,"egid":8})"),
                 foundation::DecodingError);
}

TEST(AuditToken, BytesFollowThePlatformLayout) {
    const AuditToken original{
        .pid = 4242, .pidVersion = 77, .asid = 3, .ruid = 501, .euid = 502, .auid = 503, .rgid = 20, .egid = 21};
    const auto bytes = original.bytes();
    ASSERT_EQ(bytes.size(), 32u);
    std::uint32_t words[8];
    std::memcpy(words, bytes.data(), sizeof words);
    EXPECT_EQ(words[0], 503u);  // auid
    EXPECT_EQ(words[1], 502u);  // euid
    EXPECT_EQ(words[2], 21u);   // egid
    EXPECT_EQ(words[3], 501u);  // ruid
    EXPECT_EQ(words[4], 20u);   // rgid
    EXPECT_EQ(words[5], 4242u);
    EXPECT_EQ(words[6], 3u);
    EXPECT_EQ(words[7], 77u);
    const auto decoded = AuditToken::fromBytes(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bytes(), bytes);
    EXPECT_FALSE(AuditToken::fromBytes(std::vector<std::uint8_t>(31)));
}

TEST(AuditToken, ForProcessReadsTheLiveProcess) {
    const AuditToken own = AuditToken::forProcess(::getpid());
    EXPECT_EQ(own.pid, ::getpid());
    EXPECT_NE(own.pidVersion, 0);
    EXPECT_EQ(own.ruid, ::getuid());
    EXPECT_EQ(own.euid, ::geteuid());
    EXPECT_EQ(own.rgid, ::getgid());
    EXPECT_EQ(own.egid, ::getegid());
    EXPECT_TRUE(own.namesLiveProcess());
    EXPECT_EQ(AuditToken::forProcess(::getpid()), own);

    AuditToken older = own;
    older.pidVersion -= 1;
    EXPECT_FALSE(older.namesLiveProcess());
    EXPECT_FALSE(AuditToken::forProcess(0).namesLiveProcess());
}

TEST(AuditToken, CodeIdentityRefusesATokenOfAnotherImage) {
    const SystemCodeIdentityProvider provider("/nonexistent/codesign.json");
    AuditToken own = AuditToken::forProcess(::getpid());
    CodeIdentity code;
    EXPECT_EQ(provider.codeForAuditToken(own.bytes(), code), errSecSuccess);
    own.pidVersion += 1;
    EXPECT_EQ(provider.codeForAuditToken(own.bytes(), code), errSecCSNoSuchCode);
}

long bootTicks() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return now.tv_sec * 100 + now.tv_nsec / 10'000'000;
}

// Runs inside a fresh pid namespace as its init: pid 2 is used by one process, freed, and given to
// the next one by setting the namespace's last pid. Exit status 0 when the tokens behave.
[[noreturn]] void reusePidInNamespace() {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) ::_exit(77);
    int gate[2];
    if (::pipe(gate) != 0) ::_exit(10);
    const pid_t first = ::fork();
    if (first == 0) {
        ::close(gate[1]);
        char byte;
        (void)::read(gate[0], &byte, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(gate[0]);
    const AuditToken firstToken = AuditToken::forProcess(first);
    if (!firstToken.namesLiveProcess()) ::_exit(11);
    const long started = bootTicks();
    ::close(gate[1]);
    ::waitpid(first, nullptr, 0);
    if (firstToken.namesLiveProcess()) ::_exit(12);
    // Start times are counted in ticks: the second process must start in a later one.
    while (bootTicks() < started + 3) {
    }
    const int lastPid = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (lastPid < 0) ::_exit(77);
    const std::string previous = std::to_string(first - 1);
    if (::write(lastPid, previous.data(), previous.size()) != static_cast<ssize_t>(previous.size())) ::_exit(77);
    ::close(lastPid);
    int hold[2];
    if (::pipe(hold) != 0) ::_exit(10);
    const pid_t second = ::fork();
    if (second == 0) {
        ::close(hold[1]);
        char byte;
        (void)::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    if (second != first) ::_exit(77);  // another process took the pid first
    const AuditToken secondToken = AuditToken::forProcess(second);
    int status = 0;
    if (secondToken.pid != firstToken.pid) status = 13;
    if (secondToken == firstToken) status = 14;
    if (!secondToken.namesLiveProcess() || firstToken.namesLiveProcess()) status = 15;
    ::close(hold[1]);
    ::waitpid(second, nullptr, 0);
    ::_exit(status);
}

TEST(AuditToken, AReusedPidGivesAnotherToken) {
    const pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        int flags = CLONE_NEWPID | CLONE_NEWNS;
        if (::geteuid() != 0) flags |= CLONE_NEWUSER;
        if (::unshare(flags) != 0) ::_exit(77);
        const pid_t init = ::fork();
        if (init == 0) reusePidInNamespace();
        int status = 0;
        if (init < 0 || ::waitpid(init, &status, 0) != init || !WIFEXITED(status)) ::_exit(20);
        ::_exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid namespace of our own here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarvelon::platform::security
