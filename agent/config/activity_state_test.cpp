#include "agent/config/activity_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "testing/temp_root.h"
#include "vlib/file/test_log.h"

namespace tarvelon::agent {
namespace {

namespace fnd = platform::foundation;
using platform::gostd::Time;

class ActivityFiles : public ::testing::Test {
protected:
    tarvelon::testing::TempRoot root;
    std::string path = root.makeDirectory("/agent") + "/TarvelonAgent.state";
};

TEST_F(ActivityFiles, AMissingFileIsEmptyAndTheFirstPingWritesIt) {
    ActivityRecord record(path, [] { return Time::fromUnix(1767225600).inUTC(); });
    record.Load();
    record.TaskChecked();
    EXPECT_EQ(fnd::readFile(path),
              "{\n\t\"survey_upload_count\": 0,\n\t\"survey_upload_date\": \"0001-01-01T00:00:00Z\",\n"
              "\t\"task_check_count\": 1,\n\t\"task_check_date\": \"2026-01-01T00:00:00Z\",\n"
              "\t\"task_upload_count\": 0,\n\t\"task_upload_date\": \"0001-01-01T00:00:00Z\"\n}");
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600);

    ActivityRecord again(path);
    again.Load();
    EXPECT_EQ(again.Snapshot().TaskCheckCount, 1u);
    EXPECT_EQ(again.Snapshot().TaskCheckDate.unixSeconds, 1767225600);
}

TEST_F(ActivityFiles, ACorruptFileLoadsEmpty) {
    vlib::testlog::CapturedLog log(vlib::log::Level::warn);
    for (const char* bytes : {"{\"task_check_count\": 4, \"task_upload_count\": ", "{\"task_check_count\": \"x\"}"}) {
        SCOPED_TRACE(bytes);
        fnd::writeFile(path, bytes);
        ActivityRecord record(path);
        record.Load();
        EXPECT_EQ(record.Snapshot().TaskCheckCount, 0u);
        EXPECT_TRUE(record.Snapshot().TaskCheckDate.isZero());
    }
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(ActivityFiles, ConcurrentUpdatesAreCountedExactlyAndEverySaveIsWhole) {
    ActivityRecord record(path);
    record.Load();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (!fnd::fileExists(path)) continue;
            const auto tree = fnd::parseJSON(fnd::readFile(path));
            ASSERT_TRUE(tree.find("task_upload_count") != nullptr);
            ASSERT_TRUE(tree.find("survey_upload_date") != nullptr);
            ++reads;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (t == 0) record.SurveyUploaded();
                record.TaskUploaded();
            }
        });
    }
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();

    ActivityRecord loaded(path);
    loaded.Load();
    EXPECT_EQ(loaded.Snapshot().TaskUploadCount, 200u);
    EXPECT_EQ(loaded.Snapshot().SurveyUploadCount, 25u);
    EXPECT_EQ(loaded.Snapshot().TaskCheckCount, 0u);
    EXPECT_FALSE(loaded.Snapshot().TaskUploadDate.isZero());
}

}  // namespace
}  // namespace tarvelon::agent
