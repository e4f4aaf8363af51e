#include "agent/tasks/files/file_tasks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agent/config/agent_config.h"
#include "agent/portal/portal_test_support.h"
#include "agent/tasks/files/file_info.h"
#include "agent/tasks/files/glob.h"
#include "vlib/file/json/encoding.h"
#include "vlib/http/client.h"
#include "vlib/slowhash/sha256/sha256.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::agent {
namespace {

namespace json = vlib::json;
using Route = testing::TestPortal::Route;

constexpr std::int64_t kMiB = 1024 * 1024;

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

std::string sha256Of(std::string_view bytes) {
    auto digest = vlib::slowhash::sha256::New();
    digest.Write(bytes);
    const auto sum = digest.Sum();
    return vlib::vlib::hexText(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

struct ZipEntry {
    std::string name;
    std::string content;
    std::uint16_t method = 0;
};

// The archive as libzip reads it, with its consistency checks on.
std::vector<ZipEntry> readZip(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    EXPECT_NE(source, nullptr);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        ADD_FAILURE() << "libzip refused the archive: " << zip_error_strerror(&error);
        zip_source_free(source);
        return {};
    }
    std::vector<ZipEntry> entries;
    for (zip_int64_t k = 0; k < zip_get_num_entries(archive, 0); ++k) {
        zip_stat_t stat;
        zip_stat_index(archive, k, 0, &stat);
        ZipEntry entry{stat.name, std::string(stat.size, '\0'), stat.comp_method};
        zip_file_t* file = zip_fopen_index(archive, k, 0);
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(zip_fread(file, entry.content.data(), entry.content.size()),
                  static_cast<zip_int64_t>(entry.content.size()));
        zip_fclose(file);
        entries.push_back(std::move(entry));
    }
    zip_close(archive);
    return entries;
}

class FileTasksTest : public ::testing::Test {
protected:
    // The storage client trusts the test portal's root, as the service trusts the system's.
    std::vector<vlib::blobstorage::ClientOption> trustPortal() {
        return {[this](vlib::blobstorage::BlobStorageClient& client) {
            vlib::http::ClientOptions options;
            options.dialer.caBundle = env.root.path() + "/trusted.pem";
            client.retryClient.client = vlib::http::Client(options);
        }};
    }
    std::string file(const std::string& name, std::string_view bytes) {
        return env.root.writeFile("/f/" + name, bytes);
    }
    json::RawMessage params(const json::Value& value) { return {value.dump()}; }

    gostd::Result<std::string> getFile(const json::Value& value) {
        return upload(params(value), config, trustPortal());
    }

    gostd::Result<json::Value> getMultiFile(const json::Value& value) {
        TaskT task;
        task.Type = "get_multi_file";
        task.Params = params(value);
        getMultiFileTask handler(task);
        handler.blobClientOptions = trustPortal();
        if (auto processed = handler.Process(config); !processed) return gostd::Unexpected(processed.error());
        return handler.Task().Results;
    }

    testsupport::PortalEnvironment env;
    RunningConfigT config;
};

TEST(FileInfo, TypeByLeadingBytes) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        std::int32_t code;
        const char* name;
    };
    const std::vector<Case> cases{
        {"MZ\x90\x00"s, FILE_MZ, "FILE_MZ"},
        {"\x00\x01\x00\x00Standard Jet DB\x00"s, FILE_MDB, "FILE_MDB"},
        {"PK\x03\x04\x14\x00\x06\x00rest"s, FILE_MS_OFFICE_XML, "FILE_MS_OFFICE_XML"},
        {"PK\x03\x04\x14\x00\x06"s, FILE_MS_OFFICE_XML, "FILE_MS_OFFICE_XML"},  // padded with a zero
        {"PK\x03\x04\x0a\x00"s, FILE_UNKNOWN, "FILE_UNKNOWN"},                  // an ordinary ZIP
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, FILE_MS_OFFICE_97, "FILE_MS_OFFICE_97"},
        {"%PDF-1.7"s, FILE_PDF, "FILE_PDF"},
        {"%PD"s, FILE_UNKNOWN, "FILE_UNKNOWN"},
        {"M"s, FILE_UNKNOWN, "FILE_UNKNOWN"},
        {"plain text"s, FILE_UNKNOWN, "FILE_UNKNOWN"},
    };
    testing::TempRoot root;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + std::to_string(c.bytes.size()));
        FileInfoT info;
        info.Path = root.writeFile("/typed", c.bytes);
        ASSERT_TRUE(info.GetFileInfo()) << info.Error;
        EXPECT_EQ(info.FileTypeCode, c.code);
        EXPECT_EQ(info.FileTypeName, c.name);
        EXPECT_EQ(info.IsExecutable, c.code == FILE_MZ);
        EXPECT_EQ(info.Size, static_cast<std::int64_t>(c.bytes.size()));
        EXPECT_EQ(info.BytesHashed, info.Size);
        EXPECT_EQ(info.SHA256, sha256Of(c.bytes));
        EXPECT_EQ(info.SizeMismatch, "");
    }
}

TEST(FileInfo, DigestsAndFailures) {
    testing::TempRoot root;
    FileInfoT info;
    info.Path = root.writeFile("/abc", "abc");
    ASSERT_TRUE(info.GetFileInfo());
    EXPECT_EQ(info.MD5, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(info.SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(info.SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(info.ModTime.empty());
    EXPECT_FALSE(info.CreationTime.empty());

    FileInfoT empty;
    empty.Path = root.writeFile("/empty", "");
    auto failed = empty.GetFileInfo();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "multiple errors: error getting file hashes: err= computeFileHashes did not hash any bytes");
    EXPECT_EQ(empty.Error, failed.error().text());

    FileInfoT missing;
    missing.Path = root("/missing");
    ASSERT_FALSE(missing.GetFileInfo());
    EXPECT_TRUE(missing.Error.find("no such file or directory") != std::string::npos) << missing.Error;
}

TEST(FileInfo, CanonicalPathIsTextual) {
    testing::TempRoot root;
    std::filesystem::create_symlink("/etc", root("/link"));
    const auto cwd = std::filesystem::current_path().string();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/a/../b//c/.", "/b/c"},         {"/../x", "/x"}, {"/", "/"}, {"rel/../y", cwd + "/y"},
        {root("/link/../z"), root("/z")},  // the link is not followed
        {root("/link/"), root("/link")},
    };
    for (const auto& [in, out] : cases) {
        auto canonical = CanonicalPath(in);
        ASSERT_TRUE(canonical);
        EXPECT_EQ(*canonical, out) << in;
    }
}

TEST_F(FileTasksTest, GetFileUploadsTheCheckedBytes) {
    const std::string bytes = randomBytes(3000, 1);
    const std::string path = file("a.bin", bytes);
    auto done = getFile({{"file", path}, {"url", env.portal.storageURL("one", "sig=SECRET")}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, path);
    EXPECT_EQ(env.portal.stored("one"), bytes);
    const auto put = env.portal.journal(Route::storage).back();
    EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(put.header("Content-MD5"));

    // An upper-case digest matches; a relative path is taken from the working directory.
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(env.root.path() + "/f");
    auto relative =
        getFile({{"file", "./sub/../a.bin"}, {"sha256", sha256Of(bytes)}, {"url", env.portal.storageURL("two")}});
    std::filesystem::current_path(saved);
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(*relative, path);
    EXPECT_EQ(env.portal.stored("two"), bytes);

    TaskT task;
    task.Type = "get_file";
    std::string upper = sha256Of(bytes);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    task.Params = params({{"file", path}, {"sha256", upper}, {"url", env.portal.storageURL("three")}});
    getFileTask handler(task);
    handler.blobClientOptions = trustPortal();
    ASSERT_TRUE(handler.Process(config));
    EXPECT_EQ(handler.Task().Results, "success: " + path);
}

TEST_F(FileTasksTest, GetFileRefusals) {
    const std::string small = file("small", "small file");
    const std::string big = env.root("/f/big");
    {
        std::filesystem::create_directories(env.root("/f"));
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(::ftruncate(fd, 36 * kMiB), 0);
        ::close(fd);
    }
    const std::string fifo = env.root("/f/fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string url = env.portal.storageURL("refused");
    struct Case {
        json::Value params;
        std::string error;
    };
    const std::vector<Case> cases{
        {{{"file", "/x"}}, "invalid get file parameters: '{File:/x Sha256: URL: MaxMbSize:0}'"},
        {{{"url", url}, {"max_mb_size", 3}},
         "invalid get file parameters: '{File: Sha256: URL:" + url + " MaxMbSize:3}'"},
        {{{"file", big}, {"url", url}}, big + " (size: 36.00MB) is larger than 35MB"},
        {{{"file", big}, {"url", url}, {"max_mb_size", 0}}, big + " (size: 36.00MB) is larger than 35MB"},
        {{{"file", big}, {"url", url}, {"max_mb_size", 20}}, big + " (size: 36.00MB) is larger than 20MB"},
        {{{"file", small}, {"url", url}, {"sha256", sha256Of("other")}}, "hash does not match for " + small},
        {{{"file", fifo}, {"url", url}}, "GetFileInfo() returned: unable to open " + fifo + ": not a regular file"},
        {{{"file", "/dev/zero"}, {"url", url}}, "GetFileInfo() returned: unable to open /dev/zero: not a regular file"},
        {{{"file", env.root("/f")}, {"url", url}},
         "GetFileInfo() returned: unable to open " + env.root("/f") + ": not a regular file"},
        {{{"file", file("empty", "")}, {"url", url}},
         "GetFileInfo() returned: multiple errors: error getting file hashes: err= computeFileHashes did not hash any "
         "bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        auto refused = getFile(c.params);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.error);
    }
    EXPECT_FALSE(env.portal.stored("refused"));
    auto missing = getFile({{"file", env.root("/none")}, {"url", url}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("GetFileInfo() returned: unable to open "));

    auto unparsable = getFile(json::Value::array());
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(unparsable.error().text().starts_with("unable to parse task parameters: ")) << unparsable.error();

    // A larger limit lets the same file through.
    auto allowed = getFile({{"file", big}, {"url", env.portal.storageURL("big")}, {"max_mb_size", 40}});
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ(env.portal.stored("big")->size(), static_cast<std::size_t>(36 * kMiB));
}

// The file is read once, through the descriptor that every check used: a file that grows past the
// limit or is replaced after the size and digest checks cannot get other bytes uploaded.
TEST_F(FileTasksTest, GetFileChecksWhatItReads) {
    const std::string original = randomBytes(kMiB - 10, 2);
    const std::string path = file("changing", original);

    // A file replaced while its descriptor is open: the checks and the upload see the old bytes.
    auto opened = openRegularFile(path);
    ASSERT_TRUE(opened);
    file("replacement", "replacement");
    std::filesystem::rename(env.root("/f/replacement"), path);
    GetFileParamsT params{path, sha256Of("replacement"), env.portal.storageURL("swapped"), 1};
    auto refused = uploadOpened(params, path, *opened, trustPortal());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "hash does not match for " + path);

    ASSERT_EQ(::lseek(opened->fd(), 0, SEEK_SET), 0);
    params.Sha256 = sha256Of(original);
    ASSERT_TRUE(uploadOpened(params, path, *opened, trustPortal()));
    EXPECT_EQ(env.portal.stored("swapped"), original);

    // A file that grows past the limit after it was opened is refused by what was read.
    auto grown = openRegularFile(file("grown", original));
    ASSERT_TRUE(grown);
    vlib::file::Append(env.root("/f/grown"), std::string(100, 'x'), 0600);
    params.Sha256.clear();
    params.URL = env.portal.storageURL("grown");
    auto tooBig = uploadOpened(params, env.root("/f/grown"), *grown, trustPortal());
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().text(), env.root("/f/grown") + " (size: 1.00MB) is larger than 1MB");
    EXPECT_FALSE(env.portal.stored("grown"));
}

TEST(Glob, MatchRules) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
        bool bad;
    };
    const std::vector<Case> cases{
        {"*.log", "a.log", true, false},
        {"*.log", ".hidden.log", true, false},  // a leading dot is an ordinary character
        {"*", "a/b", false, false},             // "*" stays within one component
        {"a*/b", "abc/b", true, false},
        {"?", "é", true, false},  // one character, not one byte
        {"a?c", "a/c", false, false},
        {"[a-c]x", "bx", true, false},
        {"[^a-c]x", "bx", false, false},
        {"[^a-c]x", "dx", true, false},
        {"[\\]]", "]", true, false},
        {"\\*", "*", true, false},
        {"\\*", "a", false, false},
        {"a*b*c", "axxbyyc", true, false},
        {"a*", "a", true, false},
        {"[", "a", false, true},
        {"[a-", "a", false, true},
        {"[]", "a", false, true},
        {"a\\", "a", false, true},
        {"x[", "a", false, true},  // refused although the name already differs
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        auto matched = globMatch(c.pattern, c.name);
        if (c.bad) {
            ASSERT_FALSE(matched);
            EXPECT_EQ(matched.error().text(), "syntax error in pattern");
        } else {
            ASSERT_TRUE(matched);
            EXPECT_EQ(*matched, c.match);
        }
    }
}

TEST(Glob, FilesInLexicalOrderAcrossComponents) {
    testing::TempRoot root;
    for (const char* name : {"/d/b.log", "/d/a.log", "/d/.c.log", "/d/x.txt", "/d/s1/k.log", "/d/s2/k.log"}) {
        root.writeFile(name, "x");
    }
    std::filesystem::create_symlink(root("/nowhere"), root("/d/dangling"));
    const std::string d = root("/d");
    struct Case {
        std::string pattern;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases{
        {d + "/*.log", {d + "/.c.log", d + "/a.log", d + "/b.log"}},
        {d + "/s*/k.log", {d + "/s1/k.log", d + "/s2/k.log"}},
        {d + "/*/*.log", {d + "/s1/k.log", d + "/s2/k.log"}},
        {d + "/x.txt", {d + "/x.txt"}},
        {d + "/dangling", {d + "/dangling"}},  // a literal path needs only something there
        {d + "/none.txt", {}},
        {d + "/nodir/*", {}},
    };
    for (const auto& c : cases) {
        auto found = globFiles(c.pattern);
        ASSERT_TRUE(found) << c.pattern;
        EXPECT_EQ(*found, c.paths) << c.pattern;
    }
    EXPECT_FALSE(globFiles(d + "/[*.log"));
}

TEST(Glob, ExpansionKeepsFirstOccurrenceAndSkipsBadPatterns) {
    testing::TempRoot root;
    const std::string a = root.writeFile("/t/a.log", "a");
    const std::string b = root.writeFile("/t/b.log", "b");
    const std::vector<std::string> patterns{root("/t/*.log"), a, root("/t/../t/b.log"), root("/t/[x"), root("/t/none")};
    EXPECT_EQ(expandGlobPatterns(patterns), (std::vector<std::string>{a, b}));
}

TEST_F(FileTasksTest, GetMultiFileArchiveReadsBack) {
    const std::string text(20000, 'a');
    const std::string one = file("one.txt", text);
    const std::string two = file("two.bin", randomBytes(5000, 3));
    ASSERT_EQ(::mkfifo(env.root("/f/pipe").c_str(), 0600), 0);
    auto result = getMultiFile({{"upload_url", env.portal.storageURL("multi", "sig=x")},
                                {"files", {one, env.root("/f/*"), "/dev/zero", env.root("/f")}}});
    ASSERT_TRUE(result) << result.error();
    const auto& files = (*result)["files"];
    ASSERT_EQ(files.size(), 5u) << result->dump();
    EXPECT_EQ(files[0]["path"], one);
    EXPECT_EQ(files[0]["status"], "success");
    EXPECT_EQ(files[0]["size"], text.size());
    EXPECT_EQ(files[0]["sha256"], sha256Of(text));
    EXPECT_EQ(files[1]["path"], env.root("/f/pipe"));
    EXPECT_EQ(files[1]["status"], "error:unknown");
    EXPECT_EQ(files[1]["error"], "unable to open " + env.root("/f/pipe") + ": not a regular file");
    EXPECT_EQ(files[2]["path"], two);
    EXPECT_EQ(files[3]["path"], "/dev/zero");
    EXPECT_EQ(files[3]["status"], "error:unknown");
    EXPECT_EQ(files[4]["status"], "error:unknown");  // a folder

    const auto put = env.portal.journal(Route::storage).back();
    EXPECT_EQ(put.header("Content-Type"), "application/zip");
    const auto entries = readZip(*env.portal.stored("multi"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, one.substr(1));
    EXPECT_EQ(entries[0].content, text);
    EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(entries[1].name, two.substr(1));
    EXPECT_EQ(sha256Of(entries[1].content), files[2]["sha256"]);
}

TEST_F(FileTasksTest, GetMultiFileEmptyArchiveAndParameters) {
    auto result = getMultiFile({{"upload_url", env.portal.storageURL("empty")}, {"files", {env.root("/none/*")}}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->dump(), "{}");
    const auto stored = env.portal.stored("empty");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(readZip(*stored).empty());
    EXPECT_EQ(stored->size(), 22u);

    struct Case {
        json::Value params;
        std::string error;
    };
    const std::vector<Case> cases{
        {{{"files", {"/x"}}}, "upload_url is required"},
        {{{"upload_url", "https://127.0.0.1/x"}}, "files list is required"},
        {{{"upload_url", "https://127.0.0.1/x"}, {"files", json::Value::array()}}, "files list is required"},
        {{{"upload_url", 5}},
         "unable to parse task parameters: json: cannot unmarshal number into Go struct field "
         "GetMultiFileParams.upload_url of type string"},
    };
    for (const auto& c : cases) {
        auto failed = getMultiFile(c.params);
        ASSERT_FALSE(failed) << c.params.dump();
        EXPECT_EQ(failed.error().text(), c.error);
    }
}

TEST_F(FileTasksTest, GetMultiFileBudget) {
    // Three incompressible files of 600 KiB under 1 MiB: the second and third exceed what is left,
    // while the count never reaches the budget itself.
    std::vector<std::string> paths;
    for (unsigned k = 0; k < 3; ++k) paths.push_back(file("r" + std::to_string(k), randomBytes(600 * 1024, 10 + k)));
    auto result = getMultiFile({{"upload_url", env.portal.storageURL("b1")}, {"max_mb_size", 1}, {"files", paths}});
    ASSERT_TRUE(result) << result.error();
    const auto& files = (*result)["files"];
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]["status"], "success");
    for (int k : {1, 2}) {
        EXPECT_EQ(files[k]["status"], "error:size_exceeded");
        const std::string message = files[k]["error"];
        EXPECT_TRUE(message == "file size exceeds limit 0.41MB" || message == "file size exceeds limit 0.42MB")
            << message;
        const std::int64_t read = files[k]["size"];  // what was left, plus the byte that told
        EXPECT_GT(read, 400 * 1024);
        EXPECT_LT(read, 600 * 1024);
    }
    EXPECT_EQ(readZip(*env.portal.stored("b1")).size(), 1u);

    // A file that nearly fills the budget, then small files whose headers push the compressed count
    // past it: the rest are refused by the total limit without being read.
    std::vector<std::string> more{file("fill", randomBytes(kMiB - 1, 20))};
    for (int k = 0; k < 40; ++k) more.push_back(file(std::string(200, 'n') + std::to_string(k), "tiny"));
    auto filled = getMultiFile({{"upload_url", env.portal.storageURL("b2")}, {"max_mb_size", 1}, {"files", more}});
    ASSERT_TRUE(filled) << filled.error();
    const auto& entries = (*filled)["files"];
    ASSERT_EQ(entries.size(), more.size());
    EXPECT_EQ(entries[0]["status"], "success");
    EXPECT_EQ(entries.back()["status"], "error:size_exceeded");
    EXPECT_EQ(entries.back()["error"], "total upload size limit 1MB reached");
    EXPECT_FALSE(entries.back().contains("size"));
    std::size_t collected = 0;
    for (const auto& entry : entries) collected += entry["status"] == "success" ? 1 : 0;
    EXPECT_EQ(readZip(*env.portal.stored("b2")).size(), collected);
}

TEST_F(FileTasksTest, CollectingAVanishedFile) {
    getMultiFileTask handler(TaskT{});
    const std::string path = file("gone", "x");
    std::filesystem::remove(path);
    const auto collected = handler.collectFileWithContent(path, kMiB);
    EXPECT_EQ(collected.entry.Status, "error:not_found");
    EXPECT_FALSE(collected.content);

    EXPECT_EQ(categorizeError(gostd::Error("The system cannot find the file")), "error:not_found");
    EXPECT_EQ(categorizeError(gostd::Error::fromErrno(EACCES)), "error:access_denied");
    EXPECT_EQ(categorizeError(gostd::Error("Access is denied.")), "error:access_denied");
    EXPECT_EQ(categorizeError(gostd::Error("disk on fire")), "error:unknown");
}

TEST(FileTaskTypes, Registered) {
    for (const char* type : {"get_file", "getfile"}) {
        TaskT task;
        task.Type = type;
        EXPECT_TRUE(std::dynamic_pointer_cast<getFileTask>(NewTask(task))) << type;
    }
    TaskT task;
    task.Type = "get_multi_file";
    auto handler = NewTask(task);
    ASSERT_TRUE(std::dynamic_pointer_cast<getMultiFileTask>(handler));
    EXPECT_TRUE(handler->IsReadOnly());
}

}  // namespace
}  // namespace tarvelon::agent
