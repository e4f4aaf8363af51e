#include "vlib/vlib/remediation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "testing/temp_root.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::vlib::vlib {
namespace {

// SHA-256 of "payload".
constexpr char kDigest[] = "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5";

class Remediating : public ::testing::Test {
protected:
    tarvelon::testing::TempRoot root;
    std::string file = root.writeFile("/data/target", "payload");
    security::AclControl acl;
};

// A delete that fails as the system does for a path the caller may not remove.
gostd::Result<void> denied(const std::string& path) {
    return gostd::Unexpected(gostd::Errorf("unable to delete %s: %w", path, gostd::Error::fromErrno(EACCES)));
}

TEST_F(Remediating, FileOutcomes) {
    const std::string missing = root("/data/missing");
    const std::string folder = root.makeDirectory("/data/folder");
    root.writeFile("/data/folder/inside", "x");
    const std::string empty = root.writeFile("/data/empty", "");
    const std::string fifo = root("/data/fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string upper = kDigest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string name;
        RemediateFileParams params;
        RemediationStatus status;
        std::string error;
    };
    const Case cases[] = {
        {"missing without digest", {missing, "", false, &acl}, 1, ""},
        {"missing with digest",
         {missing, kDigest, false, &acl},
         0,
         "unable to verify " + missing + ": invalid file hash: "},
        {"upper-case digest",
         {file, upper, false, &acl},
         0,
         "unable to verify " + file + ": invalid file hash: " + kDigest},
        {"empty file with digest",
         {empty, kDigest, false, &acl},
         0,
         "unable to verify " + empty + ": computing SHA256 did not write any bytes"},
        {"FIFO with digest",
         {fifo, kDigest, false, &acl},
         0,
         "unable to verify " + fifo + ": unable to open " + fifo + ": not a regular file"},
        {"folder not empty", {folder, "", false, &acl}, 0, "unable to delete " + folder + ": directory not empty"},
        {"matching digest", {file, kDigest, false, nullptr}, 1, ""},
    };
    Remediation remediation;
    for (const auto& c : cases) {
        auto result = remediation.RemediateFile(c.params);
        EXPECT_EQ(result.Status, c.status) << c.name;
        EXPECT_EQ(result.Err ? result.Err->text() : "", c.error) << c.name;
    }
    EXPECT_EQ(::access(file.c_str(), F_OK), -1);
    EXPECT_EQ(::access(root("/data/folder/inside").c_str(), F_OK), 0);
}

TEST_F(Remediating, PermissionDenialWithAndWithoutBypass) {
    Remediation remediation(denied, denied);
    const std::string folder = root.makeDirectory("/data/folder");

    auto plain = remediation.RemediateFile({file, "", false, &acl});
    EXPECT_EQ(plain.Status, 0);
    EXPECT_EQ(plain.Err->text(), "unable to delete " + file + ": permission denied");
    EXPECT_TRUE(plain.Err->is(gostd::ErrPermission()));

    log::fakes::LogCapture capture;
    auto bypass = remediation.RemediateFile({file, kDigest, true, &acl});
    EXPECT_EQ(bypass.Status, 0);
    EXPECT_EQ(bypass.Err->text(),
              "unable to delete " + file + " on reboot: removing files with permission denial is not supported");

    auto folderPlain = remediation.RemediateDirectory({folder, false, &acl});
    EXPECT_EQ(folderPlain.Err->text(), "unable to delete " + folder + ": permission denied");
    auto folderBypass = remediation.RemediateDirectory({folder, true, &acl});
    EXPECT_EQ(folderBypass.Status, 0);
    EXPECT_EQ(folderBypass.Err->text(), "unable to schedule " + folder +
                                            " for deletion on reboot: scheduling directory deletion on reboot is "
                                            "not supported");
    EXPECT_EQ(capture.entries(), (std::vector<std::string>{"warn unable to delete " + file + ": permission denied",
                                                           "debug deleting " + file + " on reboot",
                                                           "warn unable to delete " + folder + ": permission denied",
                                                           "debug scheduling " + folder + " for deletion on reboot"}));
}

TEST_F(Remediating, DirectoryRemovedWithoutFollowingLinks) {
    const std::string folder = root.makeDirectory("/data/tree/sub");
    root.writeFile("/data/tree/sub/a", "a");
    ASSERT_EQ(::symlink(file.c_str(), root("/data/tree/link").c_str()), 0);

    Remediation remediation;
    auto removed = remediation.RemediateDirectory({root("/data/tree"), false, &acl});
    EXPECT_EQ(removed.Status, 1);
    EXPECT_FALSE(removed.Err);
    EXPECT_EQ(::access(root("/data/tree").c_str(), F_OK), -1);
    EXPECT_EQ(::access(file.c_str(), F_OK), 0);  // the link's target stays

    auto missing = remediation.RemediateDirectory({root("/data/tree"), false, &acl});
    EXPECT_EQ(missing.Status, 1);
    EXPECT_FALSE(missing.Err);
}

TEST_F(Remediating, OwnershipFailureAndNotExistKinds) {
    class Refusing final : public security::AclController {
    public:
        gostd::Result<void> Chmod(std::string_view, mode_t) override { return {}; }
        gostd::Result<void> TakeOwnershipAsCurrentUser(std::string_view path) override {
            return gostd::Unexpected(gostd::pathError("chown", path, EPERM));
        }
    } refusing;
    Remediation remediation;
    EXPECT_EQ(remediation.RemediateFile({file, "", false, &refusing}).Err->text(),
              "failed to take ownership of file (" + file + "): chown " + file + ": operation not permitted");
    EXPECT_EQ(remediation.RemediateDirectory({file, false, &refusing}).Err->text(),
              "failed to take ownership of directory (" + file + "): chown " + file + ": operation not permitted");

    // EINVAL counts as gone for remediation.
    Remediation invalid([](const std::string& path) -> gostd::Result<void> {
        return gostd::Unexpected(gostd::pathError("remove", path, EINVAL));
    });
    EXPECT_EQ(invalid.RemediateFile({file, "", false, &acl}).Status, 1);
}

}  // namespace
}  // namespace tarvelon::vlib::vlib
