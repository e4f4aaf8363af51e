#include "vlib/log/rotating_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"
#include "vlib/log/log.h"

namespace tarvelon::vlib::log {
namespace {

namespace fnd = platform::foundation;

// 2026-12-15T19:32:30.123Z, one second later at every reading.
platform::foundation::Clock steppingClock() {
    auto next = std::make_shared<double>(1797363150.123);
    return [next] {
        const auto date = fnd::Date::fromUnixTime(*next);
        *next += 1.0;
        return date;
    };
}

std::string gunzip(const std::string& path) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return "<cannot open>";
    std::string text;
    char buffer[4096];
    int n = 0;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    gzclose(file);
    return text;
}

void gzip(const std::string& path, const std::string& text) {
    gzFile file = gzopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(gzwrite(file, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    ASSERT_EQ(gzclose(file), Z_OK);
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Forty bytes: "line 07 ......\n".
std::string line(int n) {
    std::string text = "line " + std::string(n < 10 ? "0" : "") + std::to_string(n) + " ";
    text.append(39 - text.size(), '.');
    return text + "\n";
}

class RotatingFile : public ::testing::Test {
protected:
    tarvelon::testing::TempRoot root;
    std::string dir = root.makeDirectory("/logs");
    std::string path = dir + "/TarvelonAgent.log";
    RotationSettings small{.maxSize = 100, .maxBackups = 3, .compress = true, .clock = steppingClock()};
};

TEST_F(RotatingFile, RotatesCompressesAndKeepsTheNewestThreeBackups) {
    auto writer = std::make_unique<RotatingFileWriter>(path, small);
    for (int i = 1; i <= 12; ++i) {
        const auto written = writer->Write(line(i));
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(*written, 40u);
    }
    writer.reset();  // waits for the background compression

    // Five rotations at :30 .. :34; the two oldest backups are gone.
    EXPECT_EQ(fnd::listDirectory(dir), (std::vector<std::string>{
                                           "TarvelonAgent-2026-12-15T19-32-32.123.log.gz",
                                           "TarvelonAgent-2026-12-15T19-32-33.123.log.gz",
                                           "TarvelonAgent-2026-12-15T19-32-34.123.log.gz",
                                           "TarvelonAgent.log",
                                       }));
    EXPECT_EQ(fnd::readFile(path), line(11) + line(12));
    EXPECT_EQ(gunzip(dir + "/TarvelonAgent-2026-12-15T19-32-34.123.log.gz"), line(9) + line(10));
    EXPECT_EQ(gunzip(dir + "/TarvelonAgent-2026-12-15T19-32-33.123.log.gz"), line(7) + line(8));
    EXPECT_EQ(gunzip(dir + "/TarvelonAgent-2026-12-15T19-32-32.123.log.gz"), line(5) + line(6));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir + "/TarvelonAgent-2026-12-15T19-32-34.123.log.gz"), 0600u);
}

TEST_F(RotatingFile, AppendsToAnExistingFile) {
    fnd::writeFile(path, "old line\n", 0644);
    {
        RotatingFileWriter writer(path, small);
        ASSERT_TRUE(writer.Write("new line\n").has_value());
        // Closing and writing again opens the file again, still appending.
        ASSERT_TRUE(writer.Close().has_value());
        ASSERT_TRUE(writer.Write("after close\n").has_value());
    }
    EXPECT_EQ(fnd::readFile(path), "old line\nnew line\nafter close\n");
    EXPECT_EQ(modeOf(path), 0644u);  // an existing file keeps its mode
    EXPECT_EQ(fnd::listDirectory(dir), (std::vector<std::string>{"TarvelonAgent.log"}));
}

TEST_F(RotatingFile, AnExistingFileTooFullForTheNextLineIsRotatedAtOpen) {
    fnd::writeFile(path, std::string(95, 'x'), 0644);
    {
        RotatingFileWriter writer(path, small);
        ASSERT_TRUE(writer.Write(line(1)).has_value());
    }
    EXPECT_EQ(gunzip(dir + "/TarvelonAgent-2026-12-15T19-32-30.123.log.gz"), std::string(95, 'x'));
    EXPECT_EQ(fnd::readFile(path), line(1));
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(RotatingFile, RefusesALineLargerThanTheLimit) {
    RotatingFileWriter writer(path, small);
    const auto written = writer.Write(std::string(200, 'x'));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), "write length 200 exceeds maximum file size 100");
    EXPECT_FALSE(fnd::fileExists(path));
    // A line of exactly the limit fits.
    EXPECT_TRUE(writer.Write(std::string(100, 'x')).has_value());
}

// The service and a command-line verb of the same executable log into the same file, each with its
// writer; here two writers stand for the two processes.
TEST_F(RotatingFile, FollowsTheFileWhenAnotherWriterRotatesIt) {
    RotatingFileWriter service(path, small);
    ASSERT_TRUE(service.Write(line(1)).has_value());
    {
        RotatingFileWriter verb(path, small);
        ASSERT_TRUE(verb.Write(line(2)).has_value());
        ASSERT_TRUE(verb.Write(line(3)).has_value());  // rotates: 120 bytes would not fit
    }                                                  // the backup is compressed and its plain copy removed
    EXPECT_EQ(gunzip(dir + "/TarvelonAgent-2026-12-15T19-32-30.123.log.gz"), line(1) + line(2));
    // The service's next line goes to the live file, not to the removed backup.
    ASSERT_TRUE(service.Write(line(4)).has_value());
    EXPECT_EQ(fnd::readFile(path), line(3) + line(4));
    // Its size counts the other writer's line: the next line would pass the limit and rotates.
    ASSERT_TRUE(service.Write(line(5)).has_value());
    EXPECT_EQ(fnd::readFile(path), line(5));
}

// Always 2026-12-15T19:32:30.123Z: every rotation wants the same backup name.
platform::foundation::Clock stoppedClock() {
    return [] { return fnd::Date::fromUnixTime(1797363150.123); };
}

TEST_F(RotatingFile, ARotationNeverReplacesAnExistingBackup) {
    // A compressed backup of that millisecond is there already, and a plain one of the next.
    fnd::writeFile(dir + "/TarvelonAgent-2026-12-15T19-32-30.123.log.gz", "older archive");
    fnd::writeFile(dir + "/TarvelonAgent-2026-12-15T19-32-30.124.log", "older backup");
    RotationSettings stopped{.maxSize = 100, .maxBackups = 0, .compress = false, .clock = stoppedClock()};
    {
        RotatingFileWriter writer(path, stopped);
        for (int i = 1; i <= 6; ++i) ASSERT_TRUE(writer.Write(line(i)).has_value());
    }
    EXPECT_EQ(fnd::listDirectory(dir), (std::vector<std::string>{
                                           "TarvelonAgent-2026-12-15T19-32-30.123.log.gz",
                                           "TarvelonAgent-2026-12-15T19-32-30.124.log",
                                           "TarvelonAgent-2026-12-15T19-32-30.125.log",
                                           "TarvelonAgent-2026-12-15T19-32-30.126.log",
                                           "TarvelonAgent.log",
                                       }));
    EXPECT_EQ(fnd::readFile(dir + "/TarvelonAgent-2026-12-15T19-32-30.123.log.gz"), "older archive");
    EXPECT_EQ(fnd::readFile(dir + "/TarvelonAgent-2026-12-15T19-32-30.124.log"), "older backup");
    EXPECT_EQ(fnd::readFile(dir + "/TarvelonAgent-2026-12-15T19-32-30.125.log"), line(1) + line(2));
    EXPECT_EQ(fnd::readFile(dir + "/TarvelonAgent-2026-12-15T19-32-30.126.log"), line(3) + line(4));
    EXPECT_EQ(fnd::readFile(path), line(5) + line(6));
}

TEST_F(RotatingFile, AnArchiveLeftHalfWrittenIsReplacedAndThePlainBackupKeptUntilThen) {
    // A pass killed while compressing left its temporary; the plain backup is still there.
    const std::string backup = dir + "/TarvelonAgent-2026-01-04T00-00-00.000.log";
    fnd::writeFile(backup, "the backup's lines\n");
    fnd::writeFile(dir + "/.TarvelonAgent-2026-01-04T00-00-00.000.log.gz.tmp", "\x1f\x8b half");
    {
        RotatingFileWriter writer(path, small);
        ASSERT_TRUE(writer.Write("x\n").has_value());
    }
    EXPECT_EQ(fnd::listDirectory(dir), (std::vector<std::string>{
                                           "TarvelonAgent-2026-01-04T00-00-00.000.log.gz",
                                           "TarvelonAgent.log",
                                       }));
    EXPECT_EQ(gunzip(backup + ".gz"), "the backup's lines\n");
}

// Lines "<writer> <number> ...\n" of one process writing and rotating the shared file.
void writeLines(const std::string& path, const RotationSettings& settings, char writer, int count) {
    RotatingFileWriter file(path, settings);
    for (int i = 0; i < count; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "%c %06d .............................\n", writer, i);
        const auto written = file.Write(text);
        if (!written) {
            std::fprintf(stderr, "%c %d: %s\n", writer, i, written.error().text().c_str());
            std::_Exit(2);
        }
    }
}

// Two processes share one log file, as the service and a command-line verb do, and both rotate it
// many times at once, every rotation in the same millisecond: no line is lost or doubled, whatever
// the order in which their rotations and compressions meet.
TEST_F(RotatingFile, TwoProcessesRotatingOneFileAtOnceLoseNoLine) {
    constexpr int kLines = 1500;
    const RotationSettings shared{.maxSize = 500, .maxBackups = 0, .compress = true, .clock = stoppedClock()};
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(start[1]);
        char go = 0;
        if (::read(start[0], &go, 1) != 1) std::_Exit(3);
        writeLines(path, shared, 'b', kLines);
        std::_Exit(0);  // the writer has finished its compressions
    }
    ::close(start[0]);
    ASSERT_EQ(::write(start[1], "g", 1), 1);
    ::close(start[1]);
    writeLines(path, shared, 'a', kLines);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A last pass settles what either process's final pass found still in use.
    { RotatingFileWriter(path, shared).Write("").value(); }

    std::string all;
    int archives = 0;
    for (const auto& name : fnd::listDirectory(dir)) {
        ASSERT_FALSE(name.starts_with(".")) << "temporary left: " << name;
        const std::string file = dir + "/" + name;
        if (name.ends_with(".gz")) {
            ++archives;
            all += gunzip(file);
        } else {
            all += fnd::readFile(file);
        }
    }
    EXPECT_GT(archives, 100);
    std::vector<int> seen[2] = {std::vector<int>(kLines), std::vector<int>(kLines)};
    std::size_t lines = 0;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string text = all.substr(at, end - at);
        at = end + 1;
        ++lines;
        ASSERT_EQ(text.size(), 38u) << text;
        ASSERT_TRUE(text[0] == 'a' || text[0] == 'b') << text;
        ++seen[text[0] - 'a'][std::stoi(text.substr(2, 6))];
    }
    EXPECT_EQ(lines, 2u * kLines);
    for (int writer = 0; writer < 2; ++writer) {
        for (int i = 0; i < kLines; ++i) {
            ASSERT_EQ(seen[writer][i], 1) << static_cast<char>('a' + writer) << " line " << i;
        }
    }
}

// Another process's rotation is a rename and then a fresh file. Here a second process does only
// that, as fast as it can, while this one writes: a line never fails or goes missing because the
// file it was about to open was moved away in between.
TEST_F(RotatingFile, AFileMovedAwayWhileBeingOpenedLosesNoLine) {
    constexpr int kLines = 3000;
    const RotationSettings settings{.maxSize = 1 << 20, .maxBackups = 0, .compress = false, .clock = stoppedClock()};
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(stop[1]);
        const RotatingFileWriter names(path, settings);
        pollfd ended{stop[0], POLLIN, 0};
        for (std::int64_t n = 0; ::poll(&ended, 1, 0) == 0; ++n) {
            if (::rename(path.c_str(), names.backupName(1'800'000'000'000 + n).c_str()) != 0) continue;
            const int fresh = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fresh >= 0) ::close(fresh);
        }
        std::_Exit(0);
    }
    ::close(stop[0]);
    writeLines(path, settings, 'a', kLines);
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    std::vector<int> seen(kLines);
    for (const auto& name : fnd::listDirectory(dir)) {
        const std::string text = fnd::readFile(dir + "/" + name);
        for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
            ASSERT_EQ(text.compare(at, 2, "a "), 0) << name;
            ++seen[std::stoi(text.substr(at + 2, 6))];
        }
    }
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[i], 1) << "line " << i;
}

TEST_F(RotatingFile, NeverWritesThroughASymbolicLink) {
    const std::string target = root.writeFile("/elsewhere/target", "target\n");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    RotatingFileWriter writer(path, small);
    const auto written = writer.Write("line\n");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), "unable to open log file: " + path + " is not a regular file");
    EXPECT_EQ(fnd::readFile(target), "target\n");
}

TEST_F(RotatingFile, TidiesBackupsLeftByAnEarlierRun) {
    // Two compressed and three plain backups, one backup in both forms (a compression interrupted
    // after naming its archive), and files that are not backups of this log.
    for (const char* name : {"TarvelonAgent-2026-01-01T00-00-00.000.log.gz",
                             "TarvelonAgent-2026-01-02T00-00-00.000.log", "TarvelonAgent-2026-01-03T00-00-00.000.log",
                             "TarvelonAgent-2026-01-04T00-00-00.000.log", "TarvelonAgent-notatime.log", "other.log"}) {
        fnd::writeFile(dir + "/" + name, name);
    }
    gzip(dir + "/TarvelonAgent-2026-01-03T00-00-00.000.log.gz", "TarvelonAgent-2026-01-03T00-00-00.000.log");
    {
        RotatingFileWriter writer(path, small);
        ASSERT_TRUE(writer.Write("x\n").has_value());
    }
    EXPECT_EQ(fnd::listDirectory(dir), (std::vector<std::string>{
                                           "TarvelonAgent-2026-01-02T00-00-00.000.log.gz",
                                           "TarvelonAgent-2026-01-03T00-00-00.000.log.gz",
                                           "TarvelonAgent-2026-01-04T00-00-00.000.log.gz",
                                           "TarvelonAgent-notatime.log",
                                           "TarvelonAgent.log",
                                           "other.log",
                                       }));
    EXPECT_EQ(gunzip(dir + "/TarvelonAgent-2026-01-04T00-00-00.000.log.gz"),
              "TarvelonAgent-2026-01-04T00-00-00.000.log");
    EXPECT_EQ(gunzip(dir + "/TarvelonAgent-2026-01-03T00-00-00.000.log.gz"),
              "TarvelonAgent-2026-01-03T00-00-00.000.log");
}

// A plain backup whose name another backup's archive already holds (two rotations in one
// millisecond): the archive is kept, and the backup moves to the next free millisecond.
TEST_F(RotatingFile, ACompressionNeverReplacesAnotherBackupsArchive) {
    gzip(dir + "/TarvelonAgent-2026-01-03T00-00-00.000.log.gz", "first backup\n");
    fnd::writeFile(dir + "/TarvelonAgent-2026-01-03T00-00-00.000.log", "second backup\n");
    fnd::writeFile(dir + "/TarvelonAgent-2026-01-03T00-00-00.001.log.gz", "taken");
    {
        RotatingFileWriter writer(path, RotationSettings{.maxSize = 100, .maxBackups = 0, .clock = steppingClock()});
        ASSERT_TRUE(writer.Write("x\n").has_value());
    }
    EXPECT_EQ(fnd::listDirectory(dir), (std::vector<std::string>{
                                           "TarvelonAgent-2026-01-03T00-00-00.000.log.gz",
                                           "TarvelonAgent-2026-01-03T00-00-00.001.log.gz",
                                           "TarvelonAgent-2026-01-03T00-00-00.002.log.gz",
                                           "TarvelonAgent.log",
                                       }));
    EXPECT_EQ(gunzip(dir + "/TarvelonAgent-2026-01-03T00-00-00.000.log.gz"), "first backup\n");
    EXPECT_EQ(gunzip(dir + "/TarvelonAgent-2026-01-03T00-00-00.002.log.gz"), "second backup\n");
}

TEST_F(RotatingFile, IsTheLoggersDestination) {
    SetOutput(std::make_shared<RotatingFileWriter>(path));
    Info("to the file");
    SetOutput(StandardError());  // closes the file writer
    const std::string text = fnd::readFile(path);
    EXPECT_TRUE(text.starts_with("{\"level\":\"info\",\"time\":\"")) << text;
    EXPECT_TRUE(text.ends_with(",\"message\":\"to the file\"}\n")) << text;
}

}  // namespace
}  // namespace tarvelon::vlib::log
