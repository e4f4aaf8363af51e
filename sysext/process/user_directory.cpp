#include "sysext/process/user_directory.h"

#include <exception>
#include <utility>

#include "platform/open_directory/open_directory.h"

namespace tarvelon::sysext {

namespace od = platform::open_directory;

std::optional<std::string> OpenDirectoryFetcher::lookUpUsername(std::uint32_t uid) {
    const od::ODSession session;
    const auto node = od::ODNode::open(session, searchNode_);
    const od::ODQuery query(node, od::kODRecordTypeUsers, od::kODAttributeTypeUniqueID, od::kODMatchEqualTo,
                            {std::to_string(uid)}, {}, 1);
    const auto results = query.resultsAllowingPartial(false);
    if (results.empty()) return std::nullopt;
    return results.front().recordName;
}

UserDirectory::UserDirectory(std::shared_ptr<UsernameFetching> fetcher, double entryTTL,
                             platform::foundation::Clock clock)
    : fetcher_(std::move(fetcher)), entryTTL_(entryTTL), clock_(std::move(clock)) {}

void UserDirectory::username(std::uint32_t uid) {
    {
        std::lock_guard lock(mutex_);
        const auto found = entriesByID_.find(uid);
        if (found != entriesByID_.end()) {
            const Entry& entry = found->second;
            if (entry.state == Entry::State::inProgress) return;
            if (clock_().timeIntervalSince(entry.updatedAt) <= entryTTL_) return;
        }
        entriesByID_[uid] = Entry{Entry::State::inProgress, std::nullopt, std::nullopt, clock_()};
    }

    // The lookup runs without the lock: other callers meanwhile see the entry in progress.
    Entry completed{Entry::State::completed, std::nullopt, std::nullopt, {}};
    logger_.info("Looking up username for user ID %u", uid);
    try {
        completed.name = fetcher_->lookUpUsername(uid);
        logger_.info("Got username %{public}s for ID %u", completed.name.value_or("<no result>"), uid);
    } catch (const std::exception& error) {
        completed.error = error.what();
    } catch (...) {
        completed.error = "unknown error";
    }
    completed.updatedAt = clock_();

    std::lock_guard lock(mutex_);
    entriesByID_[uid] = std::move(completed);
}

bool UserDirectory::needsLookup(std::uint32_t uid) const {
    std::lock_guard lock(mutex_);
    const auto found = entriesByID_.find(uid);
    if (found == entriesByID_.end()) return true;
    const Entry& entry = found->second;
    if (entry.state == Entry::State::inProgress) return false;
    return clock_().timeIntervalSince(entry.updatedAt) > entryTTL_;
}

std::optional<std::string> UserDirectory::cachedUsername(std::uint32_t uid) const {
    std::lock_guard lock(mutex_);
    const auto found = entriesByID_.find(uid);
    if (found == entriesByID_.end() || found->second.state != Entry::State::completed) return std::nullopt;
    return found->second.name;
}

std::optional<UserDirectory::Entry> UserDirectory::entry(std::uint32_t uid) const {
    std::lock_guard lock(mutex_);
    const auto found = entriesByID_.find(uid);
    if (found == entriesByID_.end()) return std::nullopt;
    return found->second;
}

}  // namespace tarvelon::sysext
