#pragma once

// Label rules that an administrator supplies on this computer: rule files, rule-set archives and
// folders of rule files, read into one store in the order given.

#include <stdexcept>
#include <string>
#include <vector>

#include "common/labels/label_rule_store.h"
#include "platform/foundation/url.h"

namespace tarvelon::app {

// A rule file whose bytes are not UTF-8 text.
class RuleFileEncodingError : public std::runtime_error {
public:
    explicit RuleFileEncodingError(const std::string& path);
};

// The rules of every path in order, each path's rules in its own order. A path ending in "/" names
// a folder; any other path a file (the file system is not asked). Relative paths are taken from
// the working folder. The first failure of any path ends the whole parse: nothing partial is
// returned.
common::LabelRuleStore parseRules(const std::vector<std::string>& paths);

// The rules at one file URL:
// - path extension exactly "zip": a rule-set archive (LabelRuleExtractor);
// - a folder URL (ending in "/"): every path below it ending in ".toml" (case matters), walked in
//   name order, each read as this function reads it; links to folders are not followed, so a link
//   loop cannot loop;
// - anything else: a TOML rule file read as UTF-8 text.
// Throws FileError for what cannot be listed or read, RuleFileEncodingError, and the failures of
// the archive reader and the rule-file parser.
common::LabelRuleStore parseRules(const platform::foundation::URL& url);

}  // namespace tarvelon::app
