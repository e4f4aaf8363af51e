#pragma once

// User names by uid for exported process records. Asking the directory service is slow, so names
// are kept: `username` makes sure a uid's name is known or being looked up (the caller that starts
// a lookup waits for it, everyone else returns at once), and `cachedUsername` reads what is held
// without waiting. At most one lookup per uid is in flight; an answer (a name, no such user, or a
// failure) is reused for the entry lifetime, then looked up again on the next `username`.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/foundation/date.h"
#include "platform/oslog/logger.h"

namespace tarvelon::sysext {

// The source of user names. Returns none for a uid the source does not know; throws on failure.
class UsernameFetching {
public:
    virtual ~UsernameFetching() = default;
    virtual std::optional<std::string> lookUpUsername(std::uint32_t uid) = 0;
};

// Names from a directory node (the extension searches "/Local/Default"). Each lookup opens its own
// session and node; the directory's failures pass through as its errors.
class OpenDirectoryFetcher : public UsernameFetching {
public:
    explicit OpenDirectoryFetcher(std::string searchNode) : searchNode_(std::move(searchNode)) {}
    std::optional<std::string> lookUpUsername(std::uint32_t uid) override;

private:
    std::string searchNode_;
};

class UserDirectory {
public:
    struct Entry {
        enum class State { completed, inProgress };
        State state = State::inProgress;
        // For a completed entry: the name (none when the user is unknown), or the lookup's error.
        std::optional<std::string> name;
        std::optional<std::string> error;
        // When the lookup started (in progress) or finished (completed).
        platform::foundation::Date updatedAt;
    };

    UserDirectory(std::shared_ptr<UsernameFetching> fetcher, double entryTTL,
                  platform::foundation::Clock clock = platform::foundation::systemClock());

    // Returns once the uid's entry is fresh, in progress elsewhere, or newly completed by this call.
    // A failing lookup is kept as the entry's outcome and never reaches the caller.
    void username(std::uint32_t uid);
    // Whether `username(uid)` would look the name up now (no entry, or a completed one older than
    // the entry lifetime); false when it would return at once.
    bool needsLookup(std::uint32_t uid) const;
    // The held name; none without an entry, while a lookup runs, or after a failed one. The entry's
    // age plays no part and nothing is looked up.
    std::optional<std::string> cachedUsername(std::uint32_t uid) const;

    std::optional<Entry> entry(std::uint32_t uid) const;

private:
    const std::shared_ptr<UsernameFetching> fetcher_;
    const double entryTTL_;
    const platform::foundation::Clock clock_;
    platform::oslog::Logger logger_{"user-directory"};
    mutable std::mutex mutex_;  // guards entriesByID_; never held during a lookup
    std::unordered_map<std::uint32_t, Entry> entriesByID_;
};

}  // namespace tarvelon::sysext
