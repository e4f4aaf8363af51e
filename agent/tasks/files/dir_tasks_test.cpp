#include "agent/tasks/files/dir_tasks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "agent/config/agent_config.h"
#include "testing/temp_root.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {
namespace {

namespace json = vlib::json;

// 2020-06-01 12:00:00 UTC.
constexpr std::time_t kOld = 1591012800;

void setModTime(const std::string& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string localText(std::time_t seconds) {
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

template <class Task>
gostd::Result<json::Value> run(const json::Value& params) {
    TaskT task;
    task.Params = {params.dump()};
    Task handler(task);
    RunningConfigT config;
    if (auto processed = handler.Process(config); !processed) return gostd::Unexpected(processed.error());
    return handler.Task().Results;
}

std::vector<std::string> names(const json::Value& result) {
    std::vector<std::string> out;
    if (result.contains("files")) {
        for (const auto& entry : result["files"]) out.push_back(entry["Name"]);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class DirListTest : public ::testing::Test {
protected:
    DirListTest() {
        root.writeFile("/d/a.txt", "aaaa");
        root.writeFile("/d/sub/b.txt", "bb");
        root.writeFile("/d/sub/deeper/c.txt", "c");
    }
    testing::TempRoot root;
    std::string dir = root("/d");
};

TEST_F(DirListTest, Depth) {
    struct Case {
        json::Value params;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases{
        {{}, {"a.txt", "sub"}},
        {{{"depth", 1}}, {"a.txt", "sub/b.txt", "sub/deeper"}},
        {{{"depth", 2}}, {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}},
        {{{"depth", -1}}, {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}},
    };
    for (auto c : cases) {
        c.params["directory"] = "  " + dir + "/\n";
        SCOPED_TRACE(c.params.dump());
        auto result = run<dirListTask>(c.params);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(names(*result), c.names);
        EXPECT_EQ((*result)["directory"], dir);
        EXPECT_EQ((*result)["file_count"], c.names.size());
        EXPECT_EQ(result->contains("depth"), c.params.contains("depth"));
    }

    auto top = run<dirListTask>({{"directory", dir}});
    for (const auto& entry : (*top)["files"]) {
        EXPECT_EQ(entry.size(), 9u);  // every key is written
        EXPECT_EQ(entry["IsDir"], entry["Name"] == "sub");
        if (entry["Name"] == "a.txt") {
            EXPECT_EQ(entry["Size"], 4);
        }
    }
}

TEST_F(DirListTest, NodeLimitAtAndOverItsValue) {
    testing::TempRoot flat;
    for (int k = 0; k < 3; ++k) flat.writeFile("/f/" + std::to_string(k), "x");
    auto atLimit = run<dirListTask>({{"directory", flat("/f")}, {"node_limit", 3}});
    ASSERT_TRUE(atLimit) << atLimit.error();
    EXPECT_EQ((*atLimit)["file_count"], 3);

    flat.writeFile("/f/3", "x");
    auto over = run<dirListTask>({{"directory", flat("/f")}, {"node_limit", 3}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "node limit reached");

    // Entries that the time filter drops still count as read; the limit reaches into subfolders.
    auto filtered =
        run<dirListTask>({{"directory", flat("/f")}, {"node_limit", 3}, {"start_time", "2999-01-01T00:00:00Z"}});
    ASSERT_TRUE(filtered) << filtered.error();
    EXPECT_EQ((*filtered)["file_count"], 0);
    auto deep = dirListInternal("", dir, -1, 2, std::nullopt, std::nullopt);
    ASSERT_TRUE(deep.err);
    EXPECT_EQ(deep.err->text(), "node limit reached");
    EXPECT_EQ(deep.entries.size(), 2u);  // what was listed before the limit
}

TEST_F(DirListTest, TimeBoundsAreInclusiveAndFoldersAreStillDescended) {
    setModTime(root("/d/sub/b.txt"), kOld);
    setModTime(root("/d/sub/deeper/c.txt"), kOld + 10);
    const auto bound = [](std::time_t seconds) { return gostd::formatRFC3339(gostd::Time::fromUnix(seconds).inUTC()); };
    struct Case {
        json::Value params;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases{
        {{{"depth", 2}, {"start_time", bound(kOld)}, {"end_time", bound(kOld + 10)}},
         {"sub/b.txt", "sub/deeper/c.txt"}},
        {{{"depth", 2}, {"start_time", bound(kOld + 1)}, {"end_time", bound(kOld + 10)}}, {"sub/deeper/c.txt"}},
        {{{"depth", 2}, {"end_time", "2020-06-01T14:00:05+02:00"}}, {"sub/b.txt"}},
        {{{"depth", 2}, {"start_time", "2999-01-01T00:00:00Z"}}, {}},
        {{{"start_time", bound(kOld)}, {"end_time", bound(kOld + 10)}}, {}},  // depth 0: folders are entries
    };
    for (auto c : cases) {
        c.params["directory"] = dir;
        SCOPED_TRACE(c.params.dump());
        auto result = run<dirListTask>(c.params);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(names(*result), c.names);
    }
    auto listed = run<dirListTask>({{"directory", dir}, {"depth", 1}, {"end_time", bound(kOld)}});
    const auto& entry = (*listed)["files"][0];
    EXPECT_EQ(entry["ModTime"], localText(kOld));
    const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(entry["CreationTime"].get<std::string>(), shape)) << entry.dump();
    EXPECT_TRUE(std::regex_match(entry["LastAccessTime"].get<std::string>(), shape)) << entry.dump();
}

TEST_F(DirListTest, Links) {
    std::filesystem::create_symlink(root("/d/sub"), root("/d/to-sub"));
    std::filesystem::create_symlink(root("/d/nowhere"), root("/d/dangling"));
    auto result = run<dirListTask>({{"directory", dir}, {"depth", -1}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(names(*result),
              (std::vector<std::string>{"a.txt", "dangling", "sub/b.txt", "sub/deeper/c.txt", "to-sub"}));
    for (const auto& entry : (*result)["files"]) {
        if (entry["Name"] == "to-sub") {
            EXPECT_TRUE(entry["IsSymLink"]);
            EXPECT_TRUE(entry["IsDir"]);
            EXPECT_EQ(entry["SymLinkTarget"], std::filesystem::canonical(root("/d/sub")).string());
            EXPECT_EQ(entry["Error"], "");
            EXPECT_NE(entry["ModTime"], "");
        } else if (entry["Name"] == "dangling") {
            EXPECT_TRUE(entry["IsSymLink"]);
            EXPECT_EQ(entry["ModTime"], "");
            EXPECT_EQ(entry["CreationTime"], "");
            EXPECT_EQ(entry["SymLinkTarget"], "");
            EXPECT_EQ(entry["Error"], "stat " + root("/d/dangling") + ": no such file or directory");
        } else {
            EXPECT_FALSE(entry["IsSymLink"]);
        }
    }
}

TEST_F(DirListTest, BadParameters) {
    struct Case {
        json::Value params;
        std::string error;
    };
    const std::vector<Case> cases{
        {{{"depth", 2}}, "invalid dirlist parameters: {Directory: Depth:2 NodeLimit:0 StartTime: EndTime:}"},
        {{{"directory", dir}, {"start_time", "yesterday"}},
         R"(unable to parse start_time "yesterday": parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": )"
         R"(cannot parse "yesterday" as "2006")"},
        {{{"directory", dir}, {"end_time", "2024-01-01"}},
         R"(unable to parse end_time "2024-01-01": parsing time "2024-01-01" as "2006-01-02T15:04:05Z07:00": )"
         R"(cannot parse "" as "T")"},
        {{{"directory", root("/none")}},
         "unable to open " + root("/none") + ": open " + root("/none") + ": no such file or directory"},
    };
    for (const auto& c : cases) {
        auto failed = run<dirListTask>(c.params);
        ASSERT_FALSE(failed) << c.params.dump();
        EXPECT_EQ(failed.error().text(), c.error);
    }
    auto unparsable = run<dirListTask>(json::Value::array());
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(unparsable.error().text().starts_with("unable to parse task parameters: "));
}

TEST(RenameFile, ParametersAndRename) {
    testing::TempRoot root;
    const std::string from = root.writeFile("/from", "x");
    struct Case {
        json::Value params;
        std::string error;
    };
    const std::vector<Case> cases{
        {{{"destination", "/x"}}, "unable to validate task parameters: missing source path"},
        {{{"source", from}}, "unable to validate task parameters: missing destination path"},
        {json::Value::object(), "unable to validate task parameters: missing source path"},
    };
    for (const auto& c : cases) {
        auto failed = run<renameFileTask>(c.params);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), c.error);
    }
    auto renamed = run<renameFileTask>({{"source", from}, {"destination", root("/to")}});
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_TRUE(std::filesystem::exists(root("/to")));
    auto missing = run<renameFileTask>({{"source", from}, {"destination", root("/to")}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().find("no such file or directory") != std::string::npos);
}

TEST(ExtendedAttributes, CappedWithTheFullCount) {
    testing::TempRoot root;
    const std::string path = root.writeFile("/x", "x");
    for (int k = 0; k < 12; ++k) {
        const std::string name = "user.a" + std::to_string(k);
        if (::setxattr(path.c_str(), name.c_str(), "v", 1, 0) != 0) {
            GTEST_SKIP() << "no extended attributes on this file system";
        }
    }
    struct Case {
        json::Value max;
        std::size_t kept;
    };
    for (const Case& c : {Case{0, 10}, Case{50, 10}, Case{-1, 10}, Case{3, 3}, Case{json::Value(), 10}}) {
        json::Value params{{"file", path}};
        if (!c.max.is_null()) params["max_attributes"] = c.max;
        auto result = run<getExtendedAttributesTask>(params);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ((*result)["attributes"].size(), c.kept) << params.dump();
        EXPECT_EQ((*result)["attribute_count"], 12);
        for (const auto& [name, value] : (*result)["attributes"].items()) EXPECT_EQ(value, "v") << name;
    }

    // Values that are not UTF-8 reach the portal with each bad byte replaced.
    const std::string binary = root.writeFile("/binary", "x");
    ASSERT_EQ(::setxattr(binary.c_str(), "user.bad", "ok\xff\xfe", 4, 0), 0);
    TaskT task;
    task.Params = {json::Value{{"file", binary}}.dump()};
    getExtendedAttributesTask handler(task);
    RunningConfigT config;
    ASSERT_TRUE(handler.Process(config));
    auto encoded = json::Marshal(handler.Task().ToResults());
    ASSERT_TRUE(encoded);
    const auto results = json::Value::parse(*encoded)["task"]["results"];
    EXPECT_EQ(results["attributes"]["user.bad"], "ok\uFFFD\uFFFD");
    EXPECT_EQ(results["attribute_count"], 1);

    for (const auto& [params, error] : std::vector<std::pair<json::Value, std::string>>{
             {json::Value::object(), "file path is required"},
             {{{"file", root("/none")}}, "listxattr " + root("/none") + ": no such file or directory"}}) {
        auto failed = run<getExtendedAttributesTask>(params);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), error);
    }
}

TEST(DirTaskTypes, Registered) {
    struct Case {
        const char* type;
        bool readOnly;
    };
    for (const Case& c : {Case{"dir_list", true}, Case{"dirlist", true}, Case{"rename_file", false},
                          Case{"renamefile", false}, Case{"Get_Extended_Attributes", true}}) {
        TaskT task;
        task.Type = c.type;
        auto handler = NewTask(task);
        EXPECT_FALSE(std::dynamic_pointer_cast<undefinedTask>(handler)) << c.type;
        EXPECT_EQ(handler->IsReadOnly(), c.readOnly) << c.type;
    }
}

}  // namespace
}  // namespace tarvelon::agent
