#include "vlib/launchitem/launchitem.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "platform/foundation/property_list.h"
#include "platform/gostd/format.h"
#include "platform/gostd/multi_error.h"
#include "platform/gostd/time_format.h"
#include "vlib/codesigning/codesigning.h"
#include "vlib/file/file.h"
#include "vlib/file/json/encoding.h"
#include "vlib/log/log.h"
#include "vlib/vlib/file_details.h"

namespace tarvelon::vlib::launchitem {

namespace gostd = platform::gostd;
namespace fnd = platform::foundation;
using gostd::Error;

namespace {

struct PrefixType {
    std::string_view prefix;
    std::string_view type;
};

constexpr PrefixType kPrefixTypes[] = {
    {"/System/Library/LaunchDaemons", "system_daemon"},
    {"/System/Library/LaunchAgents", "system_agent"},
    {"/Library/LaunchDaemons", "lib_daemon"},
    {"/Library/LaunchAgents", "lib_agent"},
    {"/Users", "user_agent"},
    // The locations inside an application bundle, as the background-task dump gives them.
    {"Contents/Library/LaunchDaemons", "app_daemon"},
    {"Contents/Library/LaunchAgents", "app_agent"},
};

// Statuses of a boot-out that mean the job is not, or no longer, loaded in the domain.
constexpr int kNotLoadedStatuses[] = {1, 3, 5, 64, 112, 113, 125};
constexpr int kBusyStatus = 36;
constexpr int kMostBusyWaits = 5;
constexpr auto kBusyWait = std::chrono::seconds(6);
constexpr int kMostSuccessesInARow = 5;

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Go's strings.TrimSuffix(base, filepath.Ext(base)).
std::string withoutExtension(const std::string& base) {
    const auto dot = base.rfind('.');
    return dot == std::string::npos ? base : base.substr(0, dot);
}

// ---------------------------------------------------------------------------------------------
// Strict decoding of the property list's launchd keys

const char* plistKindName(fnd::Value::Kind kind) {
    switch (kind) {
        case fnd::Value::Kind::boolean:
            return "bool";
        case fnd::Value::Kind::integer:
        case fnd::Value::Kind::unsignedInteger:
            return "integer";
        case fnd::Value::Kind::real:
            return "real";
        case fnd::Value::Kind::string:
            return "string";
        case fnd::Value::Kind::data:
            return "data";
        case fnd::Value::Kind::date:
            return "date";
        case fnd::Value::Kind::array:
            return "array";
        case fnd::Value::Kind::object:
            return "dictionary";
        case fnd::Value::Kind::null:
            break;
    }
    return "null";
}

Error mistyped(const fnd::Value& value, std::string_view field, std::string_view type) {
    return Error(gostd::Sprintf("plist: cannot unmarshal %s into Go struct field launchItem.%s of type %s",
                                plistKindName(value.kind()), std::string(field), std::string(type)));
}

std::optional<Error> decodeText(const fnd::Value& value, std::string_view field, std::string& out) {
    if (value.kind() != fnd::Value::Kind::string) return mistyped(value, field, "string");
    out = value.asString();
    return std::nullopt;
}

std::optional<Error> decodeFlag(const fnd::Value& value, std::string_view field, bool& out) {
    if (value.kind() != fnd::Value::Kind::boolean) return mistyped(value, field, "bool");
    out = value.asBool();
    return std::nullopt;
}

// Decodes the twelve launchd keys into `item`, all or nothing.
std::optional<Error> decodePlist(std::string_view bytes, launchItem& item) {
    fnd::Value tree;
    try {
        tree = fnd::parsePropertyList(bytes);
    } catch (const std::exception& error) {
        return Error(std::string("plist: ") + error.what());
    }
    if (!tree.isObject())
        return Error(
            gostd::Sprintf("plist: cannot unmarshal %s into Go value of type launchItem", plistKindName(tree.kind())));
    launchItem decoded;
    decoded.Label = item.Label;
    for (const auto& [key, value] : tree.asObject()) {
        std::optional<Error> failure;
        if (key == "Label") {
            failure = decodeText(value, key, decoded.Label);
        } else if (key == "ProgramArguments") {
            if (!value.isArray()) {
                failure = mistyped(value, key, "[]string");
            } else {
                std::vector<std::string> list;
                for (const auto& element : value.asArray()) {
                    if (element.kind() != fnd::Value::Kind::string) {
                        failure = mistyped(element, key, "string");
                        break;
                    }
                    list.push_back(element.asString());
                }
                decoded.ProgramArguments = std::move(list);
            }
        } else if (key == "POSIXSpawnType") {
            failure = decodeText(value, key, decoded.POSIXSpawnType);
        } else if (key == "KeepAlive") {
            decoded.KeepAlive = value;
        } else if (key == "RunAtLoad") {
            failure = decodeFlag(value, key, decoded.RunAtLoad);
        } else if (key == "Disabled") {
            failure = decodeFlag(value, key, decoded.Disabled);
        } else if (key == "LaunchOnlyOnce") {
            failure = decodeFlag(value, key, decoded.LaunchOnlyOnce);
        } else if (key == "Program") {
            failure = decodeText(value, key, decoded.Program);
        } else if (key == "BundleProgram") {
            failure = decodeText(value, key, decoded.BundleProgram);
        } else if (key == "RootDirectory") {
            failure = decodeText(value, key, decoded.RootDirectory);
        } else if (key == "WorkingDirectory") {
            failure = decodeText(value, key, decoded.WorkingDirectory);
        } else if (key == "EnvironmentVariables") {
            if (!value.isObject()) {
                failure = mistyped(value, key, "map[string]string");
            } else {
                std::map<std::string, std::string> variables;
                for (const auto& [name, text] : value.asObject()) {
                    if (text.kind() != fnd::Value::Kind::string) {
                        failure = mistyped(text, key, "string");
                        break;
                    }
                    variables[name] = text.asString();
                }
                decoded.EnvironmentVariables = std::move(variables);
            }
        }
        if (failure) return failure;
    }
    item.Label = std::move(decoded.Label);
    item.ProgramArguments = std::move(decoded.ProgramArguments);
    item.POSIXSpawnType = std::move(decoded.POSIXSpawnType);
    item.KeepAlive = std::move(decoded.KeepAlive);
    item.RunAtLoad = decoded.RunAtLoad;
    item.Disabled = decoded.Disabled;
    item.LaunchOnlyOnce = decoded.LaunchOnlyOnce;
    item.Program = std::move(decoded.Program);
    item.BundleProgram = std::move(decoded.BundleProgram);
    item.RootDirectory = std::move(decoded.RootDirectory);
    item.WorkingDirectory = std::move(decoded.WorkingDirectory);
    item.EnvironmentVariables = std::move(decoded.EnvironmentVariables);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// JSON

std::string base64(const fnd::Value::Data& data) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
    }
    if (i + 1 == data.size()) {
        const unsigned n = data[i] << 16;
        out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        const unsigned n = (data[i] << 16) | (data[i + 1] << 8);
        out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
    }
    return out;
}

// A property-list value as JSON: data as base64, dates as RFC 3339 texts.
json::Value toJSON(const fnd::Value& value) {
    switch (value.kind()) {
        case fnd::Value::Kind::null:
            return nullptr;
        case fnd::Value::Kind::boolean:
            return value.asBool();
        case fnd::Value::Kind::integer:
            return value.asInteger();
        case fnd::Value::Kind::unsignedInteger:
            return value.asUnsignedInteger();
        case fnd::Value::Kind::real:
            return std::isfinite(value.asReal()) ? json::Value(value.asReal()) : json::Value(nullptr);
        case fnd::Value::Kind::string:
            return value.asString();
        case fnd::Value::Kind::data:
            return base64(value.asData());
        case fnd::Value::Kind::date: {
            const double seconds = value.asDate().timeIntervalSince1970();
            const auto whole = static_cast<std::int64_t>(std::floor(seconds));
            const auto nanoseconds = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
            return gostd::formatRFC3339Nano(gostd::Time::fromUnix(whole, nanoseconds));
        }
        case fnd::Value::Kind::array: {
            json::Value list = json::Value::array();
            for (const auto& element : value.asArray()) list.push_back(toJSON(element));
            return list;
        }
        case fnd::Value::Kind::object: {
            json::Value object = json::Value::object();
            for (const auto& [key, member] : value.asObject()) object[key] = toJSON(member);
            return object;
        }
    }
    return nullptr;
}

// The survey's form of an item, keys in this order with "error" last.
struct ItemJSON {
    std::string Label;
    std::string POSIXSpawnType;
    json::Value KeepAlive;
    bool RunAtLoad = false;
    bool Disabled = false;
    bool LaunchOnlyOnce = false;
    std::string RootDirectory;
    std::string WorkingDirectory;
    std::map<std::string, std::string> EnvironmentVariables;
    std::string Path;
    std::optional<std::vector<std::string>> CommandArgs;
    std::string ItemType;
    std::string BinaryCreateTime;
    std::string BinaryModTime;
    std::int64_t HashedBytes = 0;
    std::string Sha256;
    std::string Sha1;
    std::string Md5;
    std::int64_t Size = 0;
    std::string Name;
    std::string PlistFilePath;
    std::string PlistCreateTime;
    std::string PlistModTime;
    std::int64_t PlistFileSize = 0;
    bool PlistConfig = false;
    std::vector<std::string> Warnings;
    std::string DeveloperID;
    std::optional<std::vector<std::string>> CodeSigningAuthority;
    std::string Error;

    static constexpr auto jsonFields() {
        using T = ItemJSON;
        return json::fields(
            &T::Label, "label,omitempty", &T::POSIXSpawnType, "spawn_type,omitempty", &T::KeepAlive, "keep_alive",
            &T::RunAtLoad, "run_at_load", &T::Disabled, "disabled", &T::LaunchOnlyOnce, "launch_only_once",
            &T::RootDirectory, "root_directory,omitempty", &T::WorkingDirectory, "working_directory,omitempty",
            &T::EnvironmentVariables, "env_vars,omitempty", &T::Path, "path,omitempty", &T::CommandArgs, "command_args",
            &T::ItemType, "item_type", &T::BinaryCreateTime, "binary_create_time,omitempty", &T::BinaryModTime,
            "binary_mod_time,omitempty", &T::HashedBytes, "hashed_bytes,omitempty", &T::Sha256, "sha256,omitempty",
            &T::Sha1, "sha1,omitempty", &T::Md5, "md5,omitempty", &T::Size, "size", &T::Name, "name", &T::PlistFilePath,
            "plist_file_path", &T::PlistCreateTime, "plist_create_time", &T::PlistModTime, "plist_mod_time",
            &T::PlistFileSize, "plist_file_size", &T::PlistConfig, "plist_config,omitempty", &T::Warnings,
            "warnings,omitempty", &T::DeveloperID, "developer_id", &T::CodeSigningAuthority, "codesigning_authority",
            &T::Error, "error,omitempty");
    }
};

// `^(\S+)\s+(-{0,1}\d+)$`: the number of a "<name> <id>" line.
std::optional<int> userIdOfLine(std::string_view line) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    std::size_t at = 0;
    while (at < line.size() && !space(line[at])) ++at;
    if (at == 0) return std::nullopt;
    const std::size_t nameEnd = at;
    while (at < line.size() && space(line[at])) ++at;
    if (at == nameEnd) return std::nullopt;
    const std::string_view number = line.substr(at);
    std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int id = 0;
    const auto [end, failure] = std::from_chars(number.data(), number.data() + number.size(), id);
    if (failure != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return id;
}

}  // namespace

LaunchItemType typeOfPath(std::string_view path) {
    for (const auto& entry : kPrefixTypes) {
        if (path.starts_with(entry.prefix)) return LaunchItemType(entry.type);
    }
    return "unknown_plist_type";
}

const vlib::EqualityFields<launchItem>& launchItem::equalityFields() {
    using vlib::equalityField;
    using T = launchItem;
    static const vlib::EqualityFields<launchItem> fields{
        equalityField("Label", &T::Label),
        equalityField("ProgramArguments", &T::ProgramArguments),
        equalityField("POSIXSpawnType", &T::POSIXSpawnType),
        equalityField("KeepAlive", &T::KeepAlive),
        equalityField("RunAtLoad", &T::RunAtLoad),
        equalityField("Disabled", &T::Disabled),
        equalityField("LaunchOnlyOnce", &T::LaunchOnlyOnce),
        equalityField("Program", &T::Program),
        equalityField("BundleProgram", &T::BundleProgram),
        equalityField("RootDirectory", &T::RootDirectory),
        equalityField("WorkingDirectory", &T::WorkingDirectory),
        equalityField("EnvironmentVariables", &T::EnvironmentVariables),
        equalityField("Path", &T::Path),
        equalityField("CommandArgs", &T::CommandArgs),
        equalityField("ItemType", &T::ItemType),
        equalityField("BinaryCreateTime", &T::BinaryCreateTime),
        equalityField("BinaryModTime", &T::BinaryModTime),
        equalityField("HashedBytes", &T::HashedBytes),
        equalityField("Sha256", &T::Sha256),
        equalityField("Sha1", &T::Sha1),
        equalityField("Md5", &T::Md5),
        equalityField("Size", &T::Size),
        equalityField("Name", &T::Name),
        equalityField("PlistFilePath", &T::PlistFilePath),
        equalityField("PlistCreateTime", &T::PlistCreateTime),
        equalityField("PlistModTime", &T::PlistModTime),
        equalityField("PlistFileSize", &T::PlistFileSize),
        equalityField("PlistConfig", &T::PlistConfig),
        equalityField("Warnings", &T::Warnings),
    };
    return fields;
}

bool launchItem::Equal(const LaunchItem& other) const {
    const auto* item = dynamic_cast<const launchItem*>(&other);
    if (item == nullptr) return false;
    // Times, signing data, the bundle program and the error are not compared.
    static const std::vector<std::string> compared{"Label",
                                                   "ProgramArguments",
                                                   "POSIXSpawnType",
                                                   "KeepAlive",
                                                   "RunAtLoad",
                                                   "Disabled",
                                                   "LaunchOnlyOnce",
                                                   "Program",
                                                   "RootDirectory",
                                                   "WorkingDirectory",
                                                   "EnvironmentVariables",
                                                   "Path",
                                                   "CommandArgs",
                                                   "ItemType",
                                                   "HashedBytes",
                                                   "Sha256",
                                                   "Sha1",
                                                   "Md5",
                                                   "Size",
                                                   "Name",
                                                   "PlistFilePath",
                                                   "PlistFileSize",
                                                   "PlistConfig",
                                                   "Warnings"};
    const auto equal = vlib::StructIsEqual(*this, *item, compared);
    return equal && *equal;
}

gostd::Result<std::string> launchItem::MarshalJSON() const {
    ItemJSON out;
    out.Label = Label;
    out.POSIXSpawnType = POSIXSpawnType;
    out.KeepAlive = toJSON(KeepAlive);
    out.RunAtLoad = RunAtLoad;
    out.Disabled = Disabled;
    out.LaunchOnlyOnce = LaunchOnlyOnce;
    out.RootDirectory = RootDirectory;
    out.WorkingDirectory = WorkingDirectory;
    if (EnvironmentVariables) out.EnvironmentVariables = *EnvironmentVariables;
    out.Path = Path;
    out.CommandArgs = CommandArgs;
    out.ItemType = ItemType;
    out.BinaryCreateTime = BinaryCreateTime;
    out.BinaryModTime = BinaryModTime;
    out.HashedBytes = HashedBytes;
    out.Sha256 = Sha256;
    out.Sha1 = Sha1;
    out.Md5 = Md5;
    out.Size = Size;
    out.Name = Name;
    out.PlistFilePath = PlistFilePath;
    out.PlistCreateTime = PlistCreateTime;
    out.PlistModTime = PlistModTime;
    out.PlistFileSize = PlistFileSize;
    out.PlistConfig = PlistConfig;
    out.Warnings = Warnings;
    out.DeveloperID = DeveloperID;
    out.CodeSigningAuthority = CodeSigningAuthority;
    if (err) out.Error = err->text();
    return json::Marshal(out);
}

std::shared_ptr<launchItem> buildItem(const std::string& plistPath, const LaunchItemType& type, const Tools& tools) {
    auto item = std::make_shared<launchItem>();
    item->ItemType = type;
    item->PlistFilePath = plistPath;
    log::Tracef("opening %s", plistPath);
    // Never waits on a FIFO and takes only regular files: a portal path must not hold the task.
    auto opened = vlib::openForDigest(plistPath);
    if (!opened) {
        item->err = opened.error();
        return item;
    }
    vlib::OSFile file(std::move(*opened));
    const auto details = vlib::GetFileDetails(plistPath, &file);
    if (details.Err) {
        item->Warnings.push_back(details.Err->text());
        return item;
    }
    item->PlistCreateTime = details.Details.CreationTime;
    item->PlistModTime = details.Details.ModTime;
    item->PlistFileSize = details.Details.Size;

    item->Label = file::baseName(plistPath);
    item->Name = item->Label;

    std::string bytes;
    std::optional<Error> readFailure;
    if (auto sought = file.Seek(0, SEEK_SET); !sought) {
        readFailure = sought.error();
    } else {
        char buffer[16384];
        while (true) {
            auto read = file.Read(buffer, sizeof buffer);
            if (!read) {
                readFailure = read.error();
                break;
            }
            if (*read == 0) break;
            bytes.append(buffer, *read);
        }
    }
    if (readFailure) {
        item->Warnings.push_back(readFailure->text());
        return item;
    }
    if (auto failure = decodePlist(bytes, *item)) {
        item->Warnings.push_back(failure->text());
        return item;
    }

    if ((type == "app_daemon" || type == "app_agent") && !item->BundleProgram.empty()) {
        // The property list lies in Contents/Library/LaunchDaemons (or LaunchAgents) of the bundle.
        const std::string bundle = file::joinPath(parentOf(plistPath), "../../..");
        item->Path = file::joinPath(bundle, item->BundleProgram);
        item->CommandArgs = item->ProgramArguments;
    } else if (!item->Program.empty()) {
        item->Path = item->Program;
        item->CommandArgs = item->ProgramArguments;
    } else if (item->ProgramArguments && !item->ProgramArguments->empty()) {
        item->Path = item->ProgramArguments->front();
        item->CommandArgs =
            std::vector<std::string>(item->ProgramArguments->begin() + 1, item->ProgramArguments->end());
    } else {
        item->PlistConfig = true;
        return item;
    }
    item->Name = withoutExtension(file::baseName(item->Path));

    const auto program = vlib::GetFileDetailsAndHashes(item->Path);
    if (program.Err) {
        item->Warnings.push_back(program.Err->text());
        return item;
    }
    item->BinaryCreateTime = program.Details.CreationTime;
    item->BinaryModTime = program.Details.ModTime;
    item->Size = program.Details.Size;
    item->HashedBytes = program.Hashes.Bytes;
    item->Sha256 = program.Hashes.SHA256;
    item->Sha1 = program.Hashes.SHA1;
    item->Md5 = program.Hashes.MD5;

    auto signing = codesigning::GetCodeSigningInfo(item->Path, *tools.runner);
    if (!signing) {
        item->Warnings.push_back(signing.error().text());
    } else {
        item->DeveloperID = signing->DeveloperID;
        item->CodeSigningAuthority = signing->CodeSigningAuthority;
    }
    return item;
}

std::shared_ptr<LaunchItem> New(const std::string& plistPath, const Tools& tools) {
    auto item = buildItem(plistPath, typeOfPath(plistPath), tools);
    if (item->err) item->err = gostd::Errorf("processing %s: %w", plistPath, *item->err);
    return item;
}

BTMItems ItemsFromBTMOutput(const btm::TaskOutput& output, const std::function<void()>& delayProcessing,
                            const Tools& tools) {
    std::map<std::string, const btm::UserItem*> parents;
    std::map<std::string, const btm::UserItem*> entries;  // ascending byte order of identifier
    for (const auto& record : output.UserRecords) {
        for (const auto& item : record.Items) {
            if (item.Type.find("app") != std::string::npos) {
                parents[item.Identifier] = &item;
            } else if (item.Type.find("agent") != std::string::npos || item.Type.find("daemon") != std::string::npos) {
                entries[item.Identifier] = &item;
            }
        }
    }
    BTMItems built;
    for (const auto& [identifier, entry] : entries) {
        const auto parent = parents.find(entry->ParentIdentifier);
        if (!entry->URL) {
            built.Errors.push_back(
                gostd::Errorf("missing plist URL for BTM item of type %s with identifier %s", entry->Type, identifier));
        } else {
            const LaunchItemType type = typeOfPath(entry->URL->Path);
            if (entry->Type.find("legacy") != std::string::npos) {
                built.Items.push_back(buildItem(entry->URL->Path, type, tools));
            } else if (parent != parents.end() && parent->second->URL) {
                const std::string path = file::joinPath(parent->second->URL->Path, entry->URL->Path);
                built.Items.push_back(buildItem(path, type, tools));
            } else {
                built.Errors.push_back(
                    gostd::Errorf("no parent provided for identifier %s with URL %s", identifier, entry->URL->Path));
            }
        }
        if (delayProcessing) delayProcessing();
    }
    return built;
}

gostd::Result<std::vector<int>> localUserIds(command::Runner& runner) {
    auto listed = runner.ExecuteWithTimeout(std::chrono::seconds(60), "dscl", {".", "-list", "/Users", "UniqueID"});
    if (!listed) return gostd::Unexpected(listed.error());
    std::vector<int> ids;
    std::string_view rest = *listed;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (auto id = userIdOfLine(rest.substr(0, end))) ids.push_back(*id);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return ids;
}

std::optional<gostd::Error> launchItem::StopProcess(const Tools& tools) const {
    auto ids = localUserIds(*tools.runner);
    if (!ids) return ids.error();
    std::vector<Error> failures;
    for (const int id : *ids) {
        for (const char* domain : {"user/", "gui/"}) {
            if (auto failure = Bootout(domain + std::to_string(id), PlistFilePath, tools)) {
                failures.push_back(std::move(*failure));
            }
        }
    }
    if (auto failure = Bootout("system", PlistFilePath, tools)) failures.push_back(std::move(*failure));
    return gostd::errorList(std::move(failures));
}

std::optional<gostd::Error> Bootout(const DomainTarget& domain, const std::string& plistPath, const Tools& tools) {
    int busyWaits = 0;
    int successesInARow = 0;
    while (true) {
        auto ran = tools.runner->ExecuteWithTimeout(std::chrono::hours(1), "launchctl", {"bootout", domain, plistPath});
        if (ran) {
            if (++successesInARow >= kMostSuccessesInARow) {
                log::Warnf("%s in %s is still loaded after %d boot-outs; giving up", plistPath, domain,
                           successesInARow);
                return std::nullopt;
            }
            continue;
        }
        successesInARow = 0;
        const std::optional<int> status = exitStatusOf(ran.error());
        if (!status) return ran.error();
        if (std::find(std::begin(kNotLoadedStatuses), std::end(kNotLoadedStatuses), *status) !=
            std::end(kNotLoadedStatuses)) {
            return std::nullopt;
        }
        if (*status != kBusyStatus) return ran.error();
        if (busyWaits == kMostBusyWaits) return std::nullopt;
        ++busyWaits;
        tools.sleeper->Sleep(context::Background(), kBusyWait);
    }
}

std::optional<int> exitStatusOf(const gostd::Error& error) {
    constexpr std::string_view prefix = "exit status ";
    const std::string& text = error.text();
    if (text.starts_with(prefix)) {
        int status = 0;
        const char* begin = text.data() + prefix.size();
        const char* end = text.data() + text.size();
        const auto [at, failure] = std::from_chars(begin, end, status);
        if (failure == std::errc() && at == end && begin != end) return status;
    }
    for (const auto& cause : error.causes()) {
        if (auto status = exitStatusOf(cause)) return status;
    }
    return std::nullopt;
}

gostd::Result<void> Enable(const std::string& target, command::Runner& runner) {
    auto ran = runner.ExecuteWithTimeout(std::chrono::hours(1), "launchctl", {"enable", target});
    if (ran) return {};
    const auto status = exitStatusOf(ran.error());
    if (status == 1) return gostd::Unexpected(gostd::Error("this command requires privileged permissions"));
    if (status == 64) return gostd::Unexpected(gostd::Error("not enough or improper arguments given"));
    return gostd::Unexpected(ran.error());
}

}  // namespace tarvelon::vlib::launchitem
