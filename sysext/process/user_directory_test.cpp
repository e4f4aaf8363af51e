#include "sysext/process/user_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/open_directory/open_directory.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

using platform::foundation::Date;

class FakeFetcher : public UsernameFetching {
public:
    std::map<std::uint32_t, std::string> names;
    std::atomic<int> calls{0};
    bool failing = false;

    // While held, lookups wait (after announcing themselves through `entered`).
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    std::promise<void> entered;

    std::optional<std::string> lookUpUsername(std::uint32_t uid) override {
        calls.fetch_add(1);
        {
            std::unique_lock lock(mutex_);
            if (held_) {
                entered.set_value();
                released_.wait(lock, [this] { return !held_; });
            }
        }
        if (failing) throw std::runtime_error("directory unavailable");
        const auto found = names.find(uid);
        if (found == names.end()) return std::nullopt;
        return found->second;
    }

private:
    std::mutex mutex_;  // guards held_ for the waiting lookup
    bool held_ = false;
    std::condition_variable released_;
};

class UserDirectoryTest : public ::testing::Test {
protected:
    UserDirectoryTest() { fetcher->names = {{501, "alice"}}; }
    UserDirectory makeDirectory() {
        return UserDirectory(fetcher, 60, [this] { return Date{now.load()}; });
    }

    std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
    std::atomic<double> now{1000.0};
};

TEST_F(UserDirectoryTest, OneLookupInFlightPerUser) {
    auto directory = makeDirectory();
    fetcher->hold();
    auto entered = fetcher->entered.get_future();
    std::thread first([&] { directory.username(501); });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    // The second caller returns at once, while the first lookup still runs.
    directory.username(501);
    EXPECT_EQ(directory.cachedUsername(501), std::nullopt);
    EXPECT_EQ(directory.entry(501)->state, UserDirectory::Entry::State::inProgress);

    fetcher->release();
    first.join();
    EXPECT_EQ(fetcher->calls.load(), 1);
    EXPECT_EQ(directory.cachedUsername(501), "alice");
}

TEST_F(UserDirectoryTest, ALookupIsNeededWithoutAnEntryAndAfterItsLifetime) {
    auto directory = makeDirectory();
    EXPECT_TRUE(directory.needsLookup(501));
    directory.username(501);
    EXPECT_FALSE(directory.needsLookup(501));
    now = now + 60;
    EXPECT_FALSE(directory.needsLookup(501));
    now = now + 1;
    EXPECT_TRUE(directory.needsLookup(501));
    EXPECT_EQ(fetcher->calls.load(), 1);  // asking never looks up
}

TEST_F(UserDirectoryTest, AnswersLiveForTheirLifetime) {
    testing::LogCapture capture;
    auto directory = makeDirectory();
    directory.username(501);
    now = 1060.0;  // exactly the lifetime: still fresh
    directory.username(501);
    EXPECT_EQ(fetcher->calls.load(), 1);
    now = 1060.5;
    directory.username(501);
    EXPECT_EQ(fetcher->calls.load(), 2);
    EXPECT_EQ(directory.entry(501)->updatedAt, Date{1060.5});

    // Reading never looks up and ignores the age.
    now = 99999.0;
    EXPECT_EQ(directory.cachedUsername(501), "alice");
    EXPECT_EQ(directory.cachedUsername(502), std::nullopt);
    EXPECT_EQ(fetcher->calls.load(), 2);

    // An unknown user is a completed entry without a name.
    directory.username(7);
    EXPECT_EQ(directory.entry(7)->state, UserDirectory::Entry::State::completed);
    EXPECT_EQ(directory.cachedUsername(7), std::nullopt);
    EXPECT_EQ(capture.messages("user-directory"),
              (std::vector<std::string>{"Looking up username for user ID 501", "Got username alice for ID 501",
                                        "Looking up username for user ID 501", "Got username alice for ID 501",
                                        "Looking up username for user ID 7", "Got username <no result> for ID 7"}));
}

TEST_F(UserDirectoryTest, FailedLookupIsKeptAndNotRetriedWithinTheLifetime) {
    fetcher->failing = true;
    auto directory = makeDirectory();
    EXPECT_NO_THROW(directory.username(501));
    EXPECT_EQ(directory.cachedUsername(501), std::nullopt);
    EXPECT_EQ(directory.entry(501)->error, "directory unavailable");
    now = 1030.0;
    directory.username(501);
    EXPECT_EQ(fetcher->calls.load(), 1);

    fetcher->failing = false;
    now = 1061.0;
    directory.username(501);
    EXPECT_EQ(fetcher->calls.load(), 2);
    EXPECT_EQ(directory.cachedUsername(501), "alice");
}

TEST(OpenDirectoryFetcher, NamesUsersOfTheLocalNode) {
    OpenDirectoryFetcher fetcher("/Local/Default");
    EXPECT_EQ(fetcher.lookUpUsername(0), "root");
    EXPECT_EQ(fetcher.lookUpUsername(4000000000u), std::nullopt);
    OpenDirectoryFetcher elsewhere("/LDAPv3/example");
    EXPECT_THROW(elsewhere.lookUpUsername(0), platform::open_directory::ODError);
}

}  // namespace
}  // namespace tarvelon::sysext
