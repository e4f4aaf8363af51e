#include "platform/endpoint_security/replay.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/endpoint_security/simulated_service.h"
#include "platform/foundation/coding.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::endpoint_security {
namespace {

const std::string kToken = R"({"pid":501,"pidVersion":3,"asid":1,"ruid":501,"euid":0,"auid":501,"rgid":20,"egid":20})";
const std::string kProcess =
    R"({"audit_token":)" + kToken +
    R"(,"ppid":1,"signing_id":"com.apple.ls","team_id":null,"cdhash":"AAECAwQFBgcICQoLDA0ODxAREhM=",)"
    R"("executable":{"path":"/bin/ls"},"tty":{"path":"/dev/ttys001"},)"
    R"("start_time":{"tv_sec":1700000000,"tv_usec":250000}})";

std::string line(const std::string& type, const std::string& event) {
    return R"({"event_type":)" + type + R"(,"time":{"tv_sec":1700000001,"tv_nsec":5},"process":)" + kProcess +
           R"(,"event":)" + event + "}";
}

TEST(Replay, DecodesTheRecordedFields) {
    const auto exec =
        decodeReplayLine(line("9", R"({"target":)" + kProcess +
                                       R"(,"args":["ls",{"bytes":"/4E="},null],"env":["A=1"],"cwd":{"path":"/tmp"}})"));
    EXPECT_EQ(exec.event_type, ES_EVENT_TYPE_NOTIFY_EXEC);
    EXPECT_EQ(exec.action_type, ES_ACTION_TYPE_NOTIFY);
    EXPECT_EQ(exec.time.tv_sec, 1700000001);
    EXPECT_EQ(exec.time.tv_nsec, 5);
    EXPECT_EQ(exec.process.audit_token.pid, 501);
    EXPECT_EQ(exec.process.audit_token.auid, 501u);
    EXPECT_EQ(exec.process.signing_id.data, "com.apple.ls");
    EXPECT_FALSE(exec.process.team_id.data);
    EXPECT_EQ(exec.process.cdhash[19], 19);
    ASSERT_TRUE(exec.process.tty);
    EXPECT_EQ(exec.process.start_time.tv_usec, 250000);
    const auto& e = exec.eventAs<es_event_exec_t>();
    ASSERT_EQ(es_exec_arg_count(e), 3u);
    EXPECT_EQ(es_exec_arg(e, 1).data, std::string("\xff\x81"));
    EXPECT_FALSE(es_exec_arg(e, 2).data);
    EXPECT_FALSE(es_exec_arg(e, 3).data);
    EXPECT_EQ(es_exec_env(e, 0).data, "A=1");
    EXPECT_EQ(e.cwd.path.data, "/tmp");

    const auto mount = decodeReplayLine(
        line("22", R"({"statfs":{"f_mntonname":{"bytes":"L1ZvbHVtZXMvWABnYXJiYWdl"},"f_owner":501},"disposition":3})"));
    EXPECT_EQ(mount.eventAs<es_event_mount_t>().statfs.f_mntonname, std::string("/Volumes/X\0garbage", 18));
    EXPECT_EQ(mount.eventAs<es_event_mount_t>().disposition, 3u);

    const auto rename =
        decodeReplayLine(line("6", R"({"source":{"path":"/a"},"destination_type":1,)"
                                   R"("destination":{"new_path":{"dir":{"path":"/b"},"filename":"c"}}})"));
    EXPECT_EQ(rename.action_type, ES_ACTION_TYPE_AUTH);
    EXPECT_EQ(targetPaths(rename), (std::vector<std::string>{"/a", "/b/c"}));
}

TEST(Replay, MalformedLinesAreNamedAndTheRestPlays) {
    testing::TempRoot root;
    testing::LogCapture logs;
    SimulatedService service;
    es_client_t* client = nullptr;
    std::mutex mutex;
    std::vector<std::uint32_t> stats;
    ASSERT_EQ(
        service.newClient(&client,
                          [&](es_client_t*, const es_message_t* message) {
                              std::lock_guard lock(mutex);
                              stats.push_back(static_cast<std::uint32_t>(message->eventAs<es_event_exit_t>().stat));
                          }),
        ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t exit = ES_EVENT_TYPE_NOTIFY_EXIT;
    service.subscribe(client, &exit, 1);

    const std::string contents = line("15", R"({"stat":1})") + "\n" +      // 1
                                 "{not json\n" +                           // 2
                                 "\n" +                                    // 3: blank, skipped
                                 line("15", R"({"stat":"two"})") + "\n" +  // 4
                                 R"({"event_type":15,"event":{"stat":4}})"
                                 "\n" +  // 5: no process
                                 line("15", R"({"stat":5})") +
                                 "\n" +  // 6
                                 R"({"event_type":15,"process":{"audit_token":{"pid":1}}})"
                                 "\n" +  // 7
                                 std::string(kMaxReplayLineLength + 1, ' ') +
                                 "\n" +                        // 8
                                 line("15", R"({"stat":6})");  // 9, no final newline
    const std::string path = root.writeFile("/replay.jsonl", contents);

    const ReplayResult result = replayFile(path, service);
    service.waitUntilDelivered();
    EXPECT_EQ(result.played, 3u);
    ASSERT_EQ(result.errors.size(), 5u);
    EXPECT_TRUE(result.errors[0].starts_with("line 2: ")) << result.errors[0];
    EXPECT_TRUE(result.errors[1].starts_with("line 4: ")) << result.errors[1];
    EXPECT_NE(result.errors[1].find("stat"), std::string::npos) << result.errors[1];
    EXPECT_TRUE(result.errors[2].starts_with("line 5: ")) << result.errors[2];
    EXPECT_NE(result.errors[2].find("process"), std::string::npos) << result.errors[2];
    EXPECT_TRUE(result.errors[3].starts_with("line 7: ")) << result.errors[3];
    EXPECT_EQ(result.errors[4], "line 8: longer than 1048576 bytes");
    EXPECT_EQ(stats, (std::vector<std::uint32_t>{1, 5, 6}));
    EXPECT_TRUE(logs.contains("Skipping replay line 8: longer than 1048576 bytes"));

    EXPECT_EQ(replayLines(contents, service).errors, result.errors);
    EXPECT_THROW(replayFile(root("/"), service), std::runtime_error);
    EXPECT_THROW(replayFile(root("/missing.jsonl"), service), std::runtime_error);
}

}  // namespace
}  // namespace tarvelon::platform::endpoint_security
