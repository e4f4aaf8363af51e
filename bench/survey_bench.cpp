// The survey document: building and writing one for 500 applications, 300 launch items and 50
// configuration profiles through the agent's JSON codec, beside nlohmann's own dump of the same
// tree; and the section sizes of a 5 MB document beside nlohmann's parse of it. The document's
// size is reported as a counter.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>

#include "agent/survey/survey_records.h"
#include "agent/survey/survey_upload.h"
#include "bench/ratios.h"
#include "vlib/file/json/encoding.h"

namespace {

using namespace tarvelon;
namespace json = vlib::json;

agent::survey::ApplicationT application(int i) {
    agent::survey::ApplicationT app;
    const std::string n = std::to_string(i);
    app.DisplayName = "Application " + n;
    app.ShortVersion = "1." + n + ".0";
    app.BundlePath = "/Applications/Application " + n + ".app";
    app.BundleExecutablePath = "Application" + n;
    app.BundleExecutableSha256Path = std::string(64, 'a');
    app.BundleIdentifier = "com.example.application" + n;
    app.DeveloperID = "ABCDE12345";
    app.CodeSigningAuthority = {"Developer ID Application: Example Corp (ABCDE12345)",
                                "Developer ID Certification Authority", "Apple Root CA"};
    return app;
}

std::shared_ptr<vlib::launchitem::LaunchItem> launchItem(int i) {
    auto item = std::make_shared<vlib::launchitem::launchItem>();
    const std::string n = std::to_string(i);
    item->Label = "com.example.helper" + n;
    item->ProgramArguments = std::vector<std::string>{"/Library/Example/helper" + n, "--daemon"};
    item->RunAtLoad = true;
    item->Path = "/Library/Example/helper" + n;
    item->ItemType = "system_daemon";
    item->BinaryCreateTime = "2025-03-09 14:05:07 CET";
    item->BinaryModTime = "2025-03-09 14:05:07 CET";
    item->HashedBytes = 16384;
    item->Sha256 = std::string(64, 'b');
    item->Sha1 = std::string(40, 'c');
    item->Md5 = std::string(32, 'd');
    item->Size = 16384;
    item->Name = "helper" + n;
    item->PlistFilePath = "/Library/LaunchDaemons/com.example.helper" + n + ".plist";
    item->PlistCreateTime = "2025-03-09 14:05:07 CET";
    item->PlistModTime = "2025-03-09 14:05:07 CET";
    item->PlistFileSize = 512;
    item->DeveloperID = "ABCDE12345";
    return item;
}

agent::mdmprofiles::Profile profile(int i) {
    agent::mdmprofiles::Profile p;
    const std::string n = std::to_string(i);
    p.Name = "Profile " + n;
    p.ConfigurationDescription = "Settings of the organisation, number " + n;
    p.InstallationDate = "2025-03-09 14:05:07 +0000";
    p.ProfileIdentifier = "com.example.profile" + n;
    p.ProfileUUID = "0A1B2C3D-4E5F-6A7B-8C9D-" + n;
    p.Organization = "Example Corp";
    p.Version = 1;
    for (int k = 0; k < 2; ++k) {
        agent::mdmprofiles::Payload payload;
        payload.Name = "Payload " + std::to_string(k);
        payload.Type = "com.apple.security.firewall";
        payload.Identifier = p.ProfileIdentifier + ".payload" + std::to_string(k);
        payload.UUID = p.ProfileUUID + "-" + std::to_string(k);
        p.Payloads.push_back(std::move(payload));
    }
    return p;
}

agent::SurveyResultsT document(int applications, int launchItems, int profiles) {
    agent::SurveyResultsT doc;
    doc.AgentConfig = agent::DefaultAgentConfig([](std::uint32_t) { return 0u; });
    doc.OSInfo.Hostname = "mac-mini";
    doc.OSInfo.OsString = "macOS 14.2.1";
    doc.AgentFiles = std::vector<agent::AgentFileT>{
        {"/Applications/Tarvelon.app/Contents/MacOS/Tarvelon", std::string(64, 'e'), ""}};
    doc.SurveyStats.Errors = {"GetResourceStats() failed: not implemented; not implemented; not implemented"};
    doc.SurveyStats.FirewallStats = agent::firewallStats{};
    doc.LaunchItems = agent::LaunchItemList{};
    for (int i = 0; i < applications; ++i) doc.InstalledApplications.push_back(application(i));
    for (int i = 0; i < launchItems; ++i) doc.LaunchItems->push_back(launchItem(i));
    for (int i = 0; i < profiles; ++i) doc.MdmConfigurationProfiles.push_back(profile(i));
    return doc;
}

const std::string& surveyBytes() {
    static const std::string bytes = *json::Marshal(document(500, 300, 50));
    return bytes;
}

void BM_BuildAndMarshalSurvey(benchmark::State& state) {
    std::size_t size = 0;
    for (auto _ : state) {
        const agent::SurveyResultsT doc = document(500, 300, 50);
        auto bytes = json::Marshal(doc);
        if (!bytes) state.SkipWithError("marshal failed");
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["document_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BuildAndMarshalSurvey)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MarshalSurvey(benchmark::State& state) {
    const agent::SurveyResultsT doc = document(500, 300, 50);
    for (auto _ : state) {
        auto bytes = json::Marshal(doc);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["document_bytes"] = static_cast<double>(surveyBytes().size());
}
BENCHMARK(BM_MarshalSurvey)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same tree in nlohmann's own form, written compactly.
void BM_NlohmannDumpSurvey(benchmark::State& state) {
    const json::Value tree = json::Value::parse(surveyBytes());
    for (auto _ : state) {
        std::string bytes = tree.dump();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_NlohmannDumpSurvey)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& largeSurvey() {
    static const std::string bytes = [] {
        int applications = 500;
        std::string out;
        while ((out = *json::Marshal(document(applications, 300, 50))).size() < 5 * 1024 * 1024) applications *= 2;
        return out;
    }();
    return bytes;
}

void BM_LargestSections(benchmark::State& state) {
    const std::string& bytes = largeSurvey();
    for (auto _ : state) {
        std::string sections = agent::getLargestSections(bytes);
        benchmark::DoNotOptimize(sections);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["document_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_LargestSections)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NlohmannParseLarge(benchmark::State& state) {
    const std::string& bytes = largeSurvey();
    for (auto _ : state) {
        json::Value tree = json::Value::parse(bytes);
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_NlohmannParseLarge)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(argc, argv,
                                          {{"BM_BuildAndMarshalSurvey/real_time", "BM_NlohmannDumpSurvey/real_time"},
                                           {"BM_MarshalSurvey/real_time", "BM_NlohmannDumpSurvey/real_time"},
                                           {"BM_LargestSections/real_time", "BM_NlohmannParseLarge/real_time"}});
}
