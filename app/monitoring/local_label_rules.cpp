#include "app/monitoring/local_label_rules.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/labels/label_rule_extractor.h"
#include "common/labels/label_rule_file_parser.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/utf8.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;
using common::LabelRuleStore;

namespace {

void append(LabelRuleStore& into, LabelRuleStore&& rules) {
    for (auto& rule : rules.processRules) into.processRules.push_back(std::move(rule));
    for (auto& rule : rules.createFileRules) into.createFileRules.push_back(std::move(rule));
}

bool isUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = fnd::utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Every path below `folder` (relative to it), parents before their children, entries in name
// order. Links are listed but never entered.
void listSubpaths(const std::string& folder, const std::string& prefix, std::vector<std::string>& subpaths) {
    for (const std::string& name : fnd::listDirectory(folder)) {
        const std::string subpath = prefix + name;
        subpaths.push_back(subpath);
        const std::string path = folder + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) listSubpaths(path, subpath + "/", subpaths);
    }
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

RuleFileEncodingError::RuleFileEncodingError(const std::string& path)
    : std::runtime_error("The rule file " + path + " is not UTF-8 text") {}

LabelRuleStore parseRules(const std::vector<std::string>& paths) {
    LabelRuleStore rules;
    for (const std::string& path : paths) {
        append(rules, parseRules(fnd::URL::fileURL(std::filesystem::absolute(path).string(), endsWith(path, "/"))));
    }
    return rules;
}

LabelRuleStore parseRules(const fnd::URL& url) {
    std::string path = url.path();
    if (url.pathExtension() == "zip") return common::LabelRuleExtractor().extractRules(fnd::readFile(path));

    if (url.hasDirectoryPath()) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        std::vector<std::string> subpaths;
        listSubpaths(path, "", subpaths);
        LabelRuleStore rules;
        for (const std::string& subpath : subpaths) {
            if (!endsWith(subpath, ".toml")) continue;
            append(rules, parseRules(url.appendingPathComponent(subpath)));
        }
        return rules;
    }

    const std::string text = fnd::readFile(path);
    if (!isUTF8(text)) throw RuleFileEncodingError(path);
    return common::TOMLRuleParser::parseRules(text, path);
}

}  // namespace tarvelon::app
