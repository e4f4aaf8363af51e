#include "agent/macos/securitystatus/securitystatus.h"

#include <fcntl.h>
#include <re2/re2.h>

#include <vector>

#include "agent/macos/plist/plist.h"
#include "platform/foundation/root_path.h"
#include "platform/foundation/value.h"
#include "platform/gostd/format.h"
#include "platform/gostd/multi_error.h"
#include "vlib/file/file.h"

namespace tarvelon::agent::securitystatus {

namespace {

namespace fnd = platform::foundation;
namespace file = vlib::file;
using namespace std::chrono_literals;

const RE2& sipPattern() {
    static const RE2* const pattern = new RE2("System Integrity Protection status: (enabled|disabled)");
    return *pattern;
}

// The file's value for `field`: open (the failure as is), decode strictly as a dictionary (the
// decoder's failure as is), look the key up. The file is closed on every way out.
gostd::Result<fnd::Value> readField(const std::string& path, const std::string& field) {
    auto opened = file::Open(path, O_RDONLY | O_NONBLOCK, 0);
    if (!opened) return gostd::Unexpected(opened.error());
    auto bytes = plist::readUpTo(*opened, plist::kMaxPlistBytes);
    if (!bytes) return gostd::Unexpected(bytes.error());
    auto tree = plist::decodeDictionary(*bytes);
    if (!tree) return gostd::Unexpected(tree.error());
    const fnd::Value* value = tree->find(field);
    if (!value) return gostd::Unexpected(gostd::Errorf("no value found for field %s", field));
    return *value;
}

}  // namespace

std::optional<bool> parseSIPStatus(const std::string& output) {
    std::string word;
    if (!RE2::PartialMatch(output, sipPattern(), &word)) return std::nullopt;
    return word == "enabled";
}

gostd::Result<bool> getSIPStatus(vlib::command::Runner& runner) {
    auto output = runner.ExecuteWithTimeout(60s, "csrutil", {"status"});
    if (!output)
        return gostd::Unexpected(gostd::Errorf("unable to get csrutil output for SIP status: %w", output.error()));
    auto enabled = parseSIPStatus(*output);
    if (!enabled) return gostd::Unexpected(gostd::Error("unrecognized csrutil output for SIP status"));
    return *enabled;
}

gostd::Result<double> readRealFieldFromPlist(const std::string& path, const std::string& field) {
    auto value = readField(path, field);
    if (!value) return gostd::Unexpected(value.error());
    if (value->kind() != fnd::Value::Kind::real) {
        return gostd::Unexpected(
            gostd::Errorf("unable to convert value %s for field %s", plist::valueText(*value), field));
    }
    return value->asReal();
}

gostd::Result<std::string> readTextFieldFromPlist(const std::string& path, const std::string& field) {
    auto value = readField(path, field);
    if (!value) return gostd::Unexpected(value.error());
    if (value->kind() != fnd::Value::Kind::string) {
        return gostd::Unexpected(
            gostd::Errorf("unable to convert value %s for field %s", plist::valueText(*value), field));
    }
    return value->asString();
}

StatusResult GetStatus(vlib::command::Runner& runner) {
    StatusResult result;
    std::vector<gostd::Error> failures;
    if (auto sip = getSIPStatus(runner)) {
        result.status.SIPStatus = *sip;
    } else {
        failures.push_back(sip.error());
    }
    if (auto version = readRealFieldFromPlist(fnd::rootedPath(kXProtectMetaFile), "Version")) {
        result.status.XProtectVersion = gostd::Sprintf("%.0f", *version);
    } else {
        failures.push_back(version.error());
    }
    if (auto version =
            readTextFieldFromPlist(fnd::rootedPath(kXProtectRemediatorVersionFile), "CFBundleShortVersionString")) {
        result.status.XProtectRemediatorVersion = *version;
    } else {
        failures.push_back(version.error());
    }
    result.err = gostd::errorList(std::move(failures));
    return result;
}

}  // namespace tarvelon::agent::securitystatus
