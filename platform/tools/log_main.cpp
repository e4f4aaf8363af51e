// Stand-in for macOS's `log show`: prints the entries of the unified-log stand-in's store under the
// root folder that fall in the window (--start, --end), are of a level shown (default, error and
// fault; info and debug with --info and --debug) and match the predicate. `--style json` prints the
// platform's JSON array; other styles print one line per entry. No store: no entries.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/oslog/log_store.h"
#include "platform/oslog/store_sink.h"
#include "platform/tools/log_show.h"
#include "platform/tools/tool_root.h"

namespace tools = tarvelon::platform::tools;
namespace oslog = tarvelon::platform::oslog;

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != "show") {
        std::fputs(
            "usage: log show [--info] [--debug] [--predicate <predicate>] [--start <time>] [--end <time>] "
            "[--style json]\n",
            stderr);
        return 64;
    }
    std::string error;
    auto options = tools::parseShowArguments(std::vector<std::string>(argv + 2, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "log: %s\n", error.c_str());
        return 64;
    }
    if (const auto root = tools::toolRoot("/usr/bin/log"); root && !root->empty()) {
        ::setenv("TARVELON_ROOT", root->c_str(), 1);
    }

    std::vector<oslog::LogStoreEntry> shown;
    struct stat folder {};
    if (::stat(oslog::logStoreFolder().c_str(), &folder) == 0) {
        try {
            const auto store = oslog::LogStore::local();
            const auto all = store->entries(store->position(options->start.value_or(0)),
                                            oslog::LogPredicate::typeEquals("logEvent"));
            for (const auto& entry : all) {
                if (options->start && entry.dateNanoseconds < *options->start) continue;
                if (options->end && entry.dateNanoseconds > *options->end) continue;
                if (!tools::levelShown(*options, entry.level)) continue;
                if (options->predicate && !options->predicate->matches(entry)) continue;
                shown.push_back(entry);
            }
        } catch (const oslog::LogStoreError& failure) {
            std::fprintf(stderr, "log: Could not open the log store: %s\n", failure.what());
            return 1;
        }
    }

    if (options->style == "json") {
        const std::string text = tools::formatShowJSON(shown);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    for (const auto& entry : shown) {
        std::printf("%lld %s: (%s) %s\n", static_cast<long long>(entry.dateNanoseconds), entry.process.c_str(),
                    entry.subsystem.c_str(), entry.composedMessage.c_str());
    }
    return 0;
}
