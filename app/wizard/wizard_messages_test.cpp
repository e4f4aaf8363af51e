#include "app/wizard/wizard_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
namespace v1 = agent::darwin::v1;
using Kind = fnd::DecodingError::Kind;
using Status = ExtensionInstallResult::InstallStatus;
using testing::ThrowsDecodingError;

fnd::Value::Data bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ExtensionInstallResultCoding, StatusTravelsAsItsRawValue) {
    const ExtensionInstallResult unsupported("com.microsoft.wdav", Status::unsupported);
    EXPECT_EQ(fnd::encodeJSON(unsupported), R"({"bundleID":"com.microsoft.wdav","status":100})");
    const ExtensionInstallResult failed("", Status::error, "no socket");
    EXPECT_EQ(fnd::decodeJSON<ExtensionInstallResult>(fnd::encodeJSON(failed)), failed);
    EXPECT_EQ(fnd::decodeJSON<ExtensionInstallResult>(fnd::encodeJSON(unsupported)), unsupported);
    for (const auto* json : {R"({"bundleID":"b","status":5})", R"({"bundleID":"b","status":-1})"}) {
        SCOPED_TRACE(json);
        EXPECT_THAT([&] { fnd::decodeJSON<ExtensionInstallResult>(json); }, ThrowsDecodingError(Kind::dataCorrupted));
    }
}

TEST(ExtensionInstallResultCoding, FromTheDaemonsReplyEveryStatusAndErrorText) {
    const struct {
        int status;
        Status expected;
    } rows[] = {{v1::SYSEXT_STATUS_UNSPECIFIED, Status::error},
                {v1::SYSEXT_STATUS_NOT_INSTALLED, Status::notInstalled},
                {v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL, Status::awaitingUserApproval},
                {v1::SYSEXT_STATUS_INSTALLED, Status::installed},
                {v1::SYSEXT_STATUS_ERROR, Status::error},
                {9, Status::error}};
    const std::optional<std::string> errors[] = {std::nullopt, "", "extension is already installed and up-to-date"};
    for (const auto& row : rows) {
        for (const auto& error : errors) {
            SCOPED_TRACE(std::to_string(row.status) + " / " + error.value_or("<missing>"));
            v1::InstallSysextResponse response;
            response.set_bundle_id("com.tarvelon.sysext");
            response.set_status(static_cast<v1::SysextStatus>(row.status));
            if (error) response.set_error(*error);
            const ExtensionInstallResult result(response);
            EXPECT_EQ(result, ExtensionInstallResult("com.tarvelon.sysext", row.expected,
                                                     error && !error->empty() ? error : std::nullopt));
        }
    }
}

TEST(FilterApprovalStatusModel, OrderedByCaseThenText) {
    using S = FilterApprovalStatus;
    const std::vector<S> ascending = {S::unknown(),   S::unsupported(), S::approved(), S::denied(""), S::denied("b"),
                                      S::denied("c"), S::denied("z"),   S::error(""),  S::error("a")};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(describe(ascending[i]) + " vs " + describe(ascending[j]));
            EXPECT_EQ(ascending[i] < ascending[j], i < j);
            EXPECT_EQ(ascending[i] >= ascending[j], i >= j);
            EXPECT_EQ(ascending[i] == ascending[j], i == j);
        }
    }
}

TEST(FilterApprovalStatusModel, OneKeyCodingWithTheTextUnderUnderscoreZero) {
    using S = FilterApprovalStatus;
    EXPECT_EQ(fnd::encodeJSON(S::approved()), R"({"approved":{}})");
    EXPECT_EQ(fnd::encodeJSON(S::denied("no")), R"({"denied":{"_0":"no"}})");
    for (const auto& status : {S::unknown(), S::unsupported(), S::approved(), S::denied(""), S::error("failed")}) {
        EXPECT_EQ(fnd::decodeJSON<S>(fnd::encodeJSON(status)), status) << describe(status);
    }
    EXPECT_EQ(fnd::decodeJSON<S>(R"({"approved":{},"other":1})"), S::approved());
    for (const auto* json : {"{}", R"({"approved":{},"denied":{"_0":"x"}})"}) {
        SCOPED_TRACE(json);
        EXPECT_THAT([&] { fnd::decodeJSON<S>(json); },
                    ThrowsDecodingError(Kind::typeMismatch, std::string(fnd::kInvalidNumberOfKeys)));
    }
    EXPECT_THAT([] { fnd::decodeJSON<S>(R"({"error":{}})"); }, ThrowsDecodingError(Kind::keyNotFound));
}

class UsageFiles : public ::testing::Test {
protected:
    std::string file(const std::string& name) const {
        return root.path() + "/Library/Application Support/Tarvelon/Wizard/" + name;
    }
    std::string log() const { return fnd::readFile(file("wizard-usage.log")); }
    std::string status() const { return fnd::readFile(file("wizard-status.json")); }

    testing::TempRoot root;
};

TEST_F(UsageFiles, RecordsAreJoinedByOneLineFeedAndTheSummaryIsReplaced) {
    writeUsage({bytes("A"), bytes("{\"step\":1}")});
    EXPECT_EQ(log(), "A");
    EXPECT_EQ(status(), "{\"step\":1}");
    writeUsage({bytes("B"), bytes("")});
    EXPECT_EQ(log(), "A\nB");
    EXPECT_EQ(status(), "");
    appendUsage({});
    EXPECT_EQ(log(), "A\nB\n");
}

TEST_F(UsageFiles, EmptyFirstRecordCreatesAnEmptyLog) {
    appendUsage({});
    EXPECT_EQ(log(), "");
    EXPECT_TRUE(fnd::isDirectory(wizardDirectory().path()));
}

TEST_F(UsageFiles, ALinkOrAFolderAtAFilesPathIsAnErrorAndNothingIsFollowed) {
    root.writeFile("/outside.txt", "kept");
    fnd::createDirectories(wizardDirectory().path());
    ASSERT_EQ(::symlink((root.path() + "/outside.txt").c_str(), file("wizard-usage.log").c_str()), 0);
    EXPECT_THROW(appendUsage(bytes("A")), fnd::FileError);
    EXPECT_EQ(fnd::readFile(root.path() + "/outside.txt"), "kept");

    fnd::removeItem(file("wizard-usage.log"));
    fnd::createDirectories(file("wizard-usage.log"));
    EXPECT_THROW(appendUsage(bytes("A")), fnd::FileError);

    // A folder at the summary's path: the usage is recorded, the summary's failure returned.
    fnd::removeItem(file("wizard-usage.log"));
    fnd::createDirectories(file("wizard-status.json") + "/inner");
    EXPECT_THROW(writeUsage({bytes("A"), bytes("S")}), fnd::FileError);
    EXPECT_EQ(log(), "A");

    // A link at the summary's path is replaced, not written through.
    fnd::removeItem(file("wizard-status.json"));
    ASSERT_EQ(::symlink((root.path() + "/outside.txt").c_str(), file("wizard-status.json").c_str()), 0);
    writeUsage({bytes("B"), bytes("S")});
    EXPECT_EQ(fnd::readFile(root.path() + "/outside.txt"), "kept");
    EXPECT_EQ(status(), "S");
}

TEST_F(UsageFiles, AFifoAtTheLogIsRefusedWithoutBlocking) {
    fnd::createDirectories(wizardDirectory().path());
    ASSERT_EQ(::mkfifo(file("wizard-usage.log").c_str(), 0600), 0);
    EXPECT_THROW(appendUsage(bytes("A")), fnd::FileError);
}

}  // namespace
}  // namespace tarvelon::app
