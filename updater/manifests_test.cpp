#include "updater/manifests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/update_server.h"
#include "updater/auth_url.h"
#include "vlib/settings/settings.h"
#include "vlib/useragent/useragent.h"

namespace tarvelon::updater::manifests {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestPortal;

// Every network target of the support library on this machine before any test runs.
class LoopbackSettings : public ::testing::Environment {
public:
    void SetUp() override {
        vlib::settings::Settings loopback;
        loopback.probeHostName = "localhost";
        loopback.publicResolverAddress = "127.0.0.1";
        loopback.errorReportingNotifyEndpoint = "http://127.0.0.1:9/";
        loopback.errorReportingSessionsEndpoint = "http://127.0.0.1:9/";
        loopback.portalAPIBaseURL = "https://127.0.0.1:9/api/v1";
        loopback.checkInURL = "https://127.0.0.1:9/phone_home";
        loopback.updateServerBaseURL = "https://127.0.0.1:9/updates";
        vlib::settings::Configure(loopback);
    }
};
[[maybe_unused]] ::testing::Environment* const loopbackSettings =
    ::testing::AddGlobalTestEnvironment(new LoopbackSettings);

TEST(VersionStrings, CompareAsReleasesAndTags) {
    struct Row {
        const char* left;
        const char* right;
        int expected;
    };
    const Row rows[] = {
        {"0.14.183", "0.14.182", 1},
        {"0.14.182", "0.14.182", 0},
        {"0.14.182.0", "0.14.182", 0},
        {"0.15", "0.14.999", 1},
        {"0.14.182-beta", "0.14.182", -1},
        {"0.14.182", "0.14.182-beta", 1},
        {"1.0.0-alpha", "1.0.0-beta", -1},
        {"0.14.99999999999", "0.14.1", -1},  // too large: number 0, the part a tag
        {"0.14.4294967295", "0.14.4294967294", 1},
        {"0.14.\xd9\xa3", "0.14.1", -1},  // Arabic-Indic three: a digit run, but not ASCII
        {"0.14.182.1", "0.14.182", 1},
        {"", "0", 0},
        {"x", "0", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.left) + " vs " + row.right);
        EXPECT_EQ(CompareVersionStrings(row.left, row.right), row.expected);
        EXPECT_EQ(CompareVersionStrings(row.right, row.left), -row.expected);
    }
    const auto parts = parseVersionComponents("182-rc1.\xd9\xa3x");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].version, 182u);
    EXPECT_EQ(parts[0].tag, "-rc1");
    EXPECT_EQ(parts[1].version, 0u);
    EXPECT_EQ(parts[1].tag, "\xd9\xa3x");
    Manifest manifest;
    manifest.Version = "0.14.183";
    EXPECT_TRUE(manifest.VersionGreaterThan("0.14.182"));
    EXPECT_FALSE(manifest.VersionEquals("0.14.182"));
    EXPECT_TRUE(manifest.VersionLessThan("1"));
}

TEST(ManifestValidate, ChecksInOrder) {
    const std::string good(64, 'a');
    const auto make = [](std::string url, std::string checksum) {
        Manifest manifest;
        manifest.URL = std::move(url);
        manifest.SHA256Checksum = std::move(checksum);
        return manifest;
    };
    struct Row {
        const char* name;
        Manifest manifest;
        const char* error;  // empty: valid
    };
    const Row rows[] = {
        {"no URL nor checksum", make("", ""), "URL field cannot be empty"},
        {"no checksum", make("::", ""), "SHA256Checksum field cannot be empty"},
        {"bad URL before bad checksum", make("::", "zz"),
         "invalid URL field: parse \"::\": "
         "missing protocol scheme"},
        {"bad escape", make("https://h/%zz", good),
         "invalid URL field: parse "
         "\"https://h/%zz\": invalid URL escape "
         "\"%zz\""},
        {"not hexadecimal", make("https://h/a.zip", "a" + std::string(62, 'b') + "g"),
         "invalid SHA256Checksum field: encoding/hex: invalid byte: U+0067 'g'"},
        {"63 digits", make("https://h/a.zip", std::string(63, 'a')),
         "invalid SHA256Checksum field: encoding/hex: odd length hex string"},
        {"62 digits", make("https://h/a.zip", std::string(62, 'A')), "incorrect SHA256Checksum byte length: 31"},
        {"valid, any version", make("https://h/a.zip", good), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto valid = row.manifest.Validate();
        if (std::string(row.error).empty()) {
            EXPECT_TRUE(valid.has_value());
        } else {
            ASSERT_FALSE(valid.has_value());
            EXPECT_EQ(valid.error().text(), row.error);
        }
    }
}

TEST(AuthURL, JoinsPathAndAddsSortedCredentials) {
    EXPECT_EQ(*createAuthURL("https://u.example/updates", 7, "k:y/", {"manifest.json"}),
              "https://u.example/updates/manifest.json?auth=7%3Ak%3Ay%2F");
    EXPECT_EQ(*createAuthURL("https://u.example/updates/", 0, "key", {"manifest.json"}),
              "https://u.example/updates/manifest.json");
    EXPECT_EQ(*createAuthURL("https://u.example/updates", 7, "", {"manifest.json"}),
              "https://u.example/updates/manifest.json");
    EXPECT_EQ(*createAuthURL("https://u.example/a/../b?z=1&b=two+words", 3, "key"),
              "https://u.example/a/../b?auth=3%3Akey&b=two+words&z=1");
    EXPECT_EQ(*createAuthURL("https://u.example/x", 3, "key", {"../y", "./z"}), "https://u.example/y/z?auth=3%3Akey");
    EXPECT_FALSE(createAuthURL("https://u.example:port/x", 3, "key").has_value());
    EXPECT_EQ(maskedURL("https://u.example/m.json?a=1&auth=3%3Akey&z=2"),
              "https://u.example/m.json?a=1&auth=3%3A[REDACTED]&z=2");
}

TEST(ManifestResponse, DecodesAndCutsAt32KiB) {
    auto decoded = parseManifestResponse(
        R"({"version":"1.2.3","URL":"https://h/a.zip","sha256_checksum":"ab","verify_signatures":true,"x":1})");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Version, "1.2.3");
    EXPECT_EQ(decoded->URL, "https://h/a.zip");
    EXPECT_EQ(decoded->SHA256Checksum, "ab");
    EXPECT_TRUE(decoded->VerifySignatures);

    // Valid JSON of 40,000 bytes, cut at 32 KiB, no longer decodes.
    const std::string head = R"({"version":"1.2.3","pad":")";
    const std::string padded = head + std::string(40'000 - head.size() - 2, 'p') + R"("})";
    ASSERT_EQ(padded.size(), 40'000u);
    EXPECT_THAT(parseManifestResponse(padded), testing::FailsWith(HasSubstr("unable to parse manifest: ")));
    EXPECT_THAT(parseManifestResponse("[1]"), testing::FailsWith(HasSubstr("unable to parse manifest: json: ")));
}

class ManifestFetch : public ::testing::Test {
protected:
    std::string manifestURL() const { return server.portal.updateServerURL() + "/manifest.json?auth=7%3Asecret"; }
    static std::string manifestBody(const std::string& version) {
        return R"({"version":")" + version + R"(","url":"https://127.0.0.1/a.zip","sha256_checksum":")" +
               std::string(64, 'a') + R"("})";
    }

    testing::UpdateServer server;
};

TEST_F(ManifestFetch, AnswersAndRedirects) {
    auto& portal = server.portal;
    portal.enqueue(TestPortal::Route::updateManifest, {200, manifestBody("1.0.0")});
    auto fetched = FetchPortalManifest(manifestURL());
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(fetched->Version, "1.0.0");
    const auto sent = portal.journal(TestPortal::Route::updateManifest).back();
    EXPECT_EQ(sent.query, "auth=7%3Asecret");
    EXPECT_EQ(sent.header("User-Agent"), vlib::useragent::Get());

    // One hop to the target, with its own answer.
    portal.putArchive("m.json", manifestBody("2.0.0"));
    portal.enqueue(TestPortal::Route::updateManifest, {302, "", {{"Location", portal.archiveURL("m.json")}}});
    fetched = FetchPortalManifest(manifestURL());
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(fetched->Version, "2.0.0");

    const std::string masked = portal.updateServerURL() + "/manifest.json?auth=7%3A[REDACTED]";
    struct Row {
        const char* name;
        std::vector<TestPortal::Reply> replies;
        std::string error;
        bool forbidden;
    };
    const std::vector<Row> rows = {
        {"forbidden", {{403, "no"}}, "unable to GET " + masked + ": 403 Forbidden", true},
        {"not found", {{404, ""}}, "unable to GET " + masked + ": 404 Not Found", false},
        {"not modified is no redirect",
         {{304, "", {{"Location", portal.archiveURL("m.json")}}}},
         "unable to GET " + masked + ": 304 Not Modified",
         false},
        {"target forbidden",
         {{302, "", {{"Location", portal.archiveURL("f.json")}}}, {403, ""}},
         "unable to GET " + portal.archiveURL("f.json") + ": 403 Forbidden",
         true},
        {"target missing",
         {{307, "", {{"Location", portal.archiveURL("none.json")}}}},
         "unable to GET " + portal.archiveURL("none.json") + ": 404 Not Found",
         false},
        {"plain http target",
         {{301, "", {{"Location", "http://127.0.0.1:9/m.json"}}}},
         "unable to GET http://127.0.0.1:9/m.json: redirect to \"http://127.0.0.1:9/m.json\" refused: only https is "
         "followed",
         false},
        {"undecodable", {{200, "{\"version\":"}}, "unable to parse manifest: ", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (std::size_t i = 0; i < row.replies.size(); ++i) {
            portal.enqueue(i == 0 ? TestPortal::Route::updateManifest : TestPortal::Route::archive, row.replies[i]);
        }
        const auto failed = FetchPortalManifest(manifestURL());
        ASSERT_FALSE(failed.has_value());
        EXPECT_THAT(failed.error().text(), HasSubstr(row.error));
        EXPECT_EQ(failed.error().is(ErrForbidden()), row.forbidden);
        EXPECT_THAT(failed.error().text(), Not(HasSubstr("secret")));
    }
}

TEST_F(ManifestFetch, RefusesAnUnpinnedServer) {
    static const testing::CertChain other("Tarvelon Elsewhere");
    auto changed = vlib::settings::Get();
    const auto pin = other.intermediate().publicKeyDigest();
    changed.pinnedFingerprint = testing::hexOf(pin.data(), pin.size());
    vlib::settings::Configure(changed);
    server.portal.enqueue(TestPortal::Route::updateManifest, {200, manifestBody("1.0.0")});
    const auto failed = FetchPortalManifest(manifestURL());
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(failed.error().is(ErrForbidden()));
    EXPECT_THAT(failed.error().text(), Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace tarvelon::updater::manifests
