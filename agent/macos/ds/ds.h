#pragma once

// Local user accounts from the directory service (`dscl`), with their home folders, for the
// survey's inventory.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/command/command.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent::ds {

namespace gostd = platform::gostd;

struct User {
    std::string RecordName;
    std::int64_t UniqueID = 0;
    std::int64_t PrimaryGroupID = 0;
    std::string UserShell;
    std::string NFSHomeDirectory;
    bool HomeDirectoryExists = false;
    std::int64_t HomeDirectoryFileCount = 0;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&User::RecordName, "username", &User::UniqueID, "unique_id", &User::PrimaryGroupID,
                                  "group_id", &User::UserShell, "user_shell", &User::NFSHomeDirectory, "profile_path",
                                  &User::HomeDirectoryExists, "profile_path_exists", &User::HomeDirectoryFileCount,
                                  "profile_path_file_count");
    }
    friend bool operator==(const User&, const User&) = default;
};

struct UsersResult {
    std::vector<User> users;  // the readable records, in output order; used even with `err`
    std::optional<gostd::Error> err;
};

// The `dscl` arguments of the listing (one hour at most).
std::vector<std::string> dsclArguments();

// The users of a `dscl -raw -q -url` listing, without looking at home folders: records are split
// at lines holding only "-", continuation lines joined to their attribute, values URL-decoded
// ("+" as a blank). A record with a failure is left out and its failures accumulated; a record
// whose shell is "/usr/bin/false" is left out silently.
UsersResult parseUsers(std::string_view output);

// Runs `dscl` and parses its listing, then checks each user's home folder (rooted): existence and
// the number of entries directly inside it. Home-folder failures are not reported.
UsersResult Users(vlib::command::Runner& runner = vlib::command::systemRunner());

}  // namespace tarvelon::agent::ds
