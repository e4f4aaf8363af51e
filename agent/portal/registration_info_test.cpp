#include "agent/config/registration_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "agent/bootid/bootid.h"
#include "agent/config/agent_config.h"
#include "agent/config/monitored_path.h"
#include "agent/portal/ping.h"

namespace tarvelon::agent {
namespace {

namespace json = vlib::json;

class FixedBootTime final : public vlib::osinfo::BootTimeGetter {
public:
    explicit FixedBootTime(gostd::Result<gostd::Time> answer) : answer_(std::move(answer)) {}
    gostd::Result<gostd::Time> BootTime() override { return answer_; }

private:
    gostd::Result<gostd::Time> answer_;
};

TEST(AgentIdentity, QueryIsFormEncodedWithSortedKeysAndOneBracketedEntryPerAddress) {
    agentIdentity identity;
    identity.DedupeToken = "a b&c";
    identity.HostUuid = "UUID-1";
    identity.Hostname = "mac.local";
    identity.LastBootTime = gostd::Time::fromUnix(1'700'000'000).inUTC();
    identity.MacAddrs = std::vector<std::string>{"aa:bb:cc:dd:ee:ff", "11:22:33:44:55:66"};
    identity.BiosSN = "not sent";
    identity.BootID = "not sent";
    EXPECT_EQ(identity.queryParams(),
              "dedupe_token=a+b%26c&host_unique_id=UUID-1&hostname=mac.local&last_boot_time=2023-11-14T22%3A13%3A20Z"
              "&mac_addresses%5B%5D=aa%3Abb%3Acc%3Add%3Aee%3Aff&mac_addresses%5B%5D=11%3A22%3A33%3A44%3A55%3A66");

    // An empty token is still sent; no addresses, no entry; a zero boot time is Go's zero time.
    EXPECT_EQ(agentIdentity{}.queryParams(),
              "dedupe_token=&host_unique_id=&hostname=&last_boot_time=0001-01-01T00%3A00%3A00Z");
}

TEST(AgentIdentity, QueryCarriesTheBootTimeWithTheHostsOffset) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    agentIdentity identity;
    identity.LastBootTime = gostd::Time::fromUnix(1'700'000'000);
    const std::string query = identity.queryParams();
    unsetenv("TZ");
    tzset();
    EXPECT_NE(query.find("last_boot_time=2023-11-14T23%3A13%3A20%2B01%3A00"), std::string::npos) << query;
}

TEST(AgentIdentity, EstablishedFromConfigurationHostRecordBootIdAndBootTime) {
    RunningConfigT running;
    running.UpdateConfig([](AgentConfigT& config) { config.HostUniqueId = "PLATFORM-UUID"; });
    running.HostInfo.Hostname = "mac.local";
    running.HostInfo.MACAddrs = std::vector<std::string>{"aa:bb:cc:dd:ee:ff"};
    running.HostInfo.IsVirtual = true;
    running.HostInfo.BiosSN = "C02XYZ";
    running.Identity.DedupeToken = "kept";
    running.Identity.LastBootTime = gostd::Time::fromUnix(5);

    // Without a boot-time source the boot time is left as it is.
    running.establishIdentity();
    EXPECT_EQ(running.Identity.HostUuid, "PLATFORM-UUID");
    EXPECT_EQ(running.Identity.Hostname, "mac.local");
    EXPECT_EQ(running.Identity.MacAddrs, running.HostInfo.MACAddrs);
    EXPECT_TRUE(running.Identity.IsVM);
    EXPECT_EQ(running.Identity.BiosSN, "C02XYZ");
    EXPECT_EQ(running.Identity.DedupeToken, "kept");
    EXPECT_EQ(running.Identity.BootID, bootid::Get());
    EXPECT_EQ(running.Identity.LastBootTime.unixSeconds, 5);

    running.bootTimeGetter = std::make_shared<FixedBootTime>(gostd::Time::fromUnix(1'700'000'000));
    running.establishIdentity();
    EXPECT_EQ(running.Identity.LastBootTime.unixSeconds, 1'700'000'000);

    running.bootTimeGetter = std::make_shared<FixedBootTime>(tl::unexpected(gostd::Error("invalid boot time")));
    running.establishIdentity();
    EXPECT_TRUE(running.Identity.LastBootTime.isZero());
    EXPECT_EQ(running.Identity.DedupeToken, "kept");
}

TEST(RegistrationRecords, EncodeTheAgentFieldsWithTheirOmitRules) {
    RegistrationInfoT info;
    info.AccountKey = "acct";
    info.OrganizationKey = "org";
    info.Agent.Hostname = "mac.local";
    info.Agent.Version = "0.14.182";
    auto text = json::Marshal(info);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              R"({"agent":{"arch":"amd64","go_os":"darwin","hostname":"mac.local","mac_addrs":null,"os_major":0,)"
              R"("os_minor":0,"os":"","service_pack_major":0,"version":"0.14.182","identity":{"host_unique_id":"",)"
              R"("hostname":"","mac_addresses":null,"last_boot_time":"0001-01-01T00:00:00Z","is_vm":false,)"
              R"("bios_sn":"","dedupe_token":"","sense_id":"","boot_id":""}},"account_key":"acct",)"
              R"("organization_key":"org"})");

    info.Agent.ID = 7;
    info.Agent.APIKey = "k";
    info.Agent.Tags = "t";
    info.Agent.HostUniqueId = "u";
    info.Agent.MacAddrs = std::vector<std::string>{};
    text = json::Marshal(info);
    ASSERT_TRUE(text);
    for (const char* part : {R"("id":7,"api_key":"k","arch")", R"("mac_addrs":[])", R"("tags":"t","version")",
                             R"("host_unique_id":"u","identity")"}) {
        EXPECT_NE(text->find(part), std::string::npos) << part << " in " << *text;
    }
}

TEST(WatchedPaths, RoundTripWithTheirOmitRules) {
    const std::string file =
        R"({"id":3,"path":"/etc/hosts","found":true,"mod_time":"m","create_time":"c","encryption_status":2,)"
        R"("encryption_details":{"raw_sha256":"r","users":[{"sid":"s","username":"u","display_name":"d"},)"
        R"({"display_name":""}]},"error":"e","type":"file","expected_sha256":"x","sha256":"a","sha1":"b","md5":"c",)"
        R"("size":9,"dir_list":[{"name":"n","size":1,"mod_time":"2024-01-02T03:04:05Z","is_directory":true,)"
        R"("sha256":"h","file_type":5,"file_type_string":"FILE_PDF","error":"e","type":"t",)"
        R"("create_time":"2024-01-02T03:04:05.5Z"},{"name":"m","size":0,"mod_time":"0001-01-01T00:00:00Z",)"
        R"("is_directory":false}]})";
    const std::string directory =
        R"({"path":"/tmp","found":false,"encryption_status":0,"entries":[{"name":"a","size":1,"mod_time":"t",)"
        R"("is_dir":true,"sha256":"s"},{"name":"b","size":0,"mod_time":"","is_dir":false}],"depth":2,)"
        R"("disable_sha256":true})";
    const std::string bare = R"({"found":false,"encryption_status":0})";

    MonitoredFileT decodedFile;
    ASSERT_TRUE(json::Unmarshal(file, decodedFile));
    EXPECT_EQ(json::Marshal(decodedFile).value(), file);
    EXPECT_EQ(decodedFile.DirList.at(0).FileType, 5);

    MonitoredDirectory decodedDirectory;
    ASSERT_TRUE(json::Unmarshal(directory, decodedDirectory));
    EXPECT_EQ(json::Marshal(decodedDirectory).value(), directory);

    // Everything optional left out; a directory without entries says null as the portal expects.
    EXPECT_EQ(json::Marshal(MonitoredFileT{}).value(), bare);
    EXPECT_EQ(json::Marshal(MonitoredDirectory{}).value(),
              R"({"found":false,"encryption_status":0,"entries":null,"depth":0,"disable_sha256":false})");
}

TEST(PingRecords, RequestCarriesTheHostRecordAndANeverIsolatedStatus) {
    PingData data;
    data.HostInfo.Hostname = "mac.local";
    const auto text = json::Marshal(data).value();
    EXPECT_NE(text.find(R"("hostname":"mac.local")"), std::string::npos);
    EXPECT_NE(text.find(R"(,"oxa_isolation_status":{"oxa_host_isolated":false,"portal_params_hash":""}})"),
              std::string::npos)
        << text;
}

TEST(PingRecords, ReplyDecodesEveryPartAndKeepsAbsentSettingsApart) {
    const auto pong = parsePingBody(
        R"({"tasks":[{"id":4,"type":"dir_list","params":{"directory":"/"}}],"monitored_directories":[{"path":"/d"}],)"
        R"("monitored_files":[{"id":1,"path":"/f","expected_sha256":"e"}],"monitored_registry_keys":[{"path":"HKLM"}],)"
        R"("tracked_services":[{"name":"svc"}],"agent_config":{"interval_get_task":60,"read_only_tasks_enabled":false}})");
    ASSERT_TRUE(pong) << pong.error();
    ASSERT_EQ(pong->Tasks.size(), 1u);
    EXPECT_EQ(pong->Tasks[0].ID, 4u);
    EXPECT_EQ(pong->Tasks[0].Params.bytes, R"({"directory":"/"})");
    EXPECT_EQ(pong->MonitoredDirectories.at(0).Path, "/d");
    EXPECT_EQ(pong->MonitoredFiles.at(0).ExpectedSHA256, "e");
    EXPECT_EQ(pong->MonitoredRegistryKeys.at(0).Path, "HKLM");
    EXPECT_EQ(pong->TrackedServices.at(0).Name, "svc");
    ASSERT_TRUE(pong->AgentConfig);
    EXPECT_EQ(pong->AgentConfig->IntervalGetTask, 60u);
    EXPECT_FALSE(pong->AgentConfig->IntervalRunSurvey.has_value());
    EXPECT_EQ(pong->AgentConfig->ReadOnlyTasksEnabled, false);
    EXPECT_EQ(json::Marshal(*pong->AgentConfig).value(),
              R"({"interval_get_task":60,"interval_check_nuvo":null,"interval_run_survey":null,)"
              R"("read_only_tasks_enabled":false})");

    const auto empty = parsePingBody("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Tasks.empty());
    EXPECT_FALSE(empty->AgentConfig.has_value());
}

TEST(PingRecords, ReplyThatIsNotTheJsonFailsWithTheBodyCut) {
    const auto bad = parsePingBody("<html>busy</html>");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "unable to parse pong response: invalid character '<' looking for beginning of value: <html>busy</html>");

    const auto wrongType = parsePingBody(R"({"tasks":{}})");
    ASSERT_FALSE(wrongType);
    EXPECT_EQ(wrongType.error().text().rfind("unable to parse pong response: json: cannot unmarshal object", 0), 0u)
        << wrongType.error().text();

    const std::string huge = "x" + std::string(10'000, 'y');
    const auto cut = parsePingBody(huge);
    ASSERT_FALSE(cut);
    EXPECT_EQ(
        cut.error().text().size(),
        std::string("unable to parse pong response: invalid character 'x' looking for beginning of value: ").size() +
            4096 + 3);
    EXPECT_EQ(cut.error().text().substr(cut.error().text().size() - 3), "...");
}

}  // namespace
}  // namespace tarvelon::agent
