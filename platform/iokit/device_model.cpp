#include "platform/iokit/device_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/foundation/base64.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::platform::iokit {

namespace {

using foundation::Value;

[[noreturn]] void malformed(const std::string& what) { throw std::invalid_argument(what); }

const Value* member(const Value& object, std::string_view key) {
    const Value* found = object.find(key);
    return found == nullptr || found->isNull() ? nullptr : found;
}

std::string requiredText(const Value& object, std::string_view key, std::string_view where) {
    const Value* value = member(object, key);
    if (value == nullptr || value->kind() != Value::Kind::string) {
        malformed(std::string(where) + ": \"" + std::string(key) + "\" must be a text");
    }
    return value->asString();
}

std::optional<std::string> optionalText(const Value& object, std::string_view key, std::string_view where) {
    const Value* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    if (value->kind() != Value::Kind::string) {
        malformed(std::string(where) + ": \"" + std::string(key) + "\" must be a text");
    }
    return value->asString();
}

std::int64_t integerOf(const Value& value, std::string_view where) {
    if (value.kind() != Value::Kind::integer) malformed(std::string(where) + " must be an integer");
    return value.asInteger();
}

std::int32_t resultCodeOf(const Value& value, std::string_view where) {
    const std::int64_t code = integerOf(value, where);
    if (code < INT32_MIN || code > UINT32_MAX) malformed(std::string(where) + " is no 32-bit code");
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
}

const std::pair<DiskRequest, const char*> kRequestKeys[] = {
    {DiskRequest::unmount, "unmount"}, {DiskRequest::forceUnmount, "force_unmount"}, {DiskRequest::eject, "eject"}};

DiskRequest requestForKey(std::string_view key, std::string_view where) {
    for (const auto& [request, name] : kRequestKeys) {
        if (key == name) return request;
    }
    malformed(std::string(where) + ": unknown request \"" + std::string(key) + "\"");
}

const char* keyForRequest(DiskRequest request) {
    for (const auto& [candidate, name] : kRequestKeys) {
        if (candidate == request) return name;
    }
    return "";
}

RegistryEntryModel parseEntry(const Value& value) {
    if (!value.isObject()) malformed("a registry entry must be an object");
    RegistryEntryModel entry;
    entry.id = requiredText(value, "id", "registry entry");
    const std::string where = "registry entry \"" + entry.id + "\"";
    entry.className = optionalText(value, "class", where);
    entry.name = optionalText(value, "name", where);
    if (const Value* parents = member(value, "parents")) {
        if (!parents->isArray()) malformed(where + ": \"parents\" must be a list");
        for (const Value& parent : parents->asArray()) {
            if (parent.kind() != Value::Kind::string) malformed(where + ": parents are ids");
            entry.parents.push_back(parent.asString());
        }
    }
    if (const Value* properties = member(value, "properties")) {
        const Property parsed = propertyFromJSON(*properties);
        if (parsed.dictionary() == nullptr) malformed(where + ": \"properties\" must be an object");
        entry.properties = *parsed.dictionary();
    }
    if (const Value* results = member(value, "iterator_results")) {
        if (!results->isArray()) malformed(where + ": \"iterator_results\" must be a list");
        for (const Value& code : results->asArray()) entry.iteratorResults.push_back(resultCodeOf(code, where));
    }
    if (const Value* code = member(value, "properties_error")) entry.propertiesError = resultCodeOf(*code, where);
    if (const Value* path = value.find("path")) {
        if (path->isNull()) {
            entry.path = std::optional<std::string>();
        } else if (path->kind() == Value::Kind::string) {
            entry.path = std::optional<std::string>(path->asString());
        } else {
            malformed(where + ": \"path\" must be a text or null");
        }
    }
    return entry;
}

DiskModel parseDisk(const Value& value) {
    if (!value.isObject()) malformed("a disk must be an object");
    DiskModel disk;
    disk.bsdName = requiredText(value, "bsd_name", "disk");
    const std::string where = "disk \"" + disk.bsdName + "\"";
    disk.media = optionalText(value, "media", where);
    disk.wholeDisk = optionalText(value, "whole_disk", where);
    disk.volumePath = optionalText(value, "volume_path", where);
    if (const Value* dissenters = member(value, "dissenters")) {
        if (!dissenters->isObject()) malformed(where + ": \"dissenters\" must be an object");
        for (const auto& [key, text] : dissenters->asObject()) {
            if (!text.isNull() && text.kind() != Value::Kind::string) malformed(where + ": dissenter texts are texts");
            disk.dissenters[requestForKey(key, where)] =
                text.isNull() ? std::nullopt : std::optional<std::string>(text.asString());
        }
    }
    if (const Value* delays = member(value, "delays_ms")) {
        if (!delays->isObject()) malformed(where + ": \"delays_ms\" must be an object");
        for (const auto& [key, delay] : delays->asObject()) {
            const std::int64_t milliseconds = integerOf(delay, where + " delay");
            if (milliseconds < 0 || milliseconds > 600'000) malformed(where + ": delays lie within 0 to 600000 ms");
            disk.delaysMilliseconds[requestForKey(key, where)] = milliseconds;
        }
    }
    return disk;
}

void checkReferences(const DeviceModel& model) {
    std::set<std::string_view> ids;
    for (const auto& entry : model.registry) {
        if (!ids.insert(entry.id).second) malformed("registry id \"" + entry.id + "\" is used twice");
    }
    for (const auto& entry : model.registry) {
        for (const auto& parent : entry.parents) {
            if (!ids.contains(parent)) malformed("registry entry \"" + entry.id + "\" names no entry as parent");
        }
    }
    std::set<std::string_view> names;
    for (const auto& disk : model.disks) {
        if (!names.insert(disk.bsdName).second) malformed("disk \"" + disk.bsdName + "\" is listed twice");
        if (disk.media && !ids.contains(*disk.media)) malformed("disk \"" + disk.bsdName + "\" names no media entry");
    }
}

std::string fileKey(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return "missing";
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) +
           ":" + std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + ":" +
           std::to_string(status.st_ctim.tv_nsec);
}

}  // namespace

const Property* Dictionary::find(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return &values[i];
    }
    return nullptr;
}

bool operator==(const Dictionary& a, const Dictionary& b) { return a.keys == b.keys && a.values == b.values; }

std::string Property::description() const { return foundation::writeJSON(propertyToJSON(*this)); }

Property propertyFromJSON(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::string:
            return Property(value.asString());
        case Value::Kind::integer:
            return Property(value.asInteger());
        case Value::Kind::unsignedInteger:
            malformed("a number property lies beyond the signed 64-bit range");
        case Value::Kind::real:
            return Property(value.asReal());
        case Value::Kind::boolean:
            return Property(value.asBool());
        case Value::Kind::object: {
            const auto& members = value.asObject();
            if (members.size() == 1 && members[0].first == "$url") {
                const Value& text = members[0].second;
                auto url = text.kind() == Value::Kind::string ? foundation::URL::parse(text.asString()) : std::nullopt;
                if (!url) malformed("\"$url\" holds no URL");
                return Property(*url);
            }
            if (members.size() == 1 && members[0].first == "$data") {
                const Value& text = members[0].second;
                auto bytes =
                    text.kind() == Value::Kind::string ? foundation::base64Decode(text.asString()) : std::nullopt;
                if (!bytes) malformed("\"$data\" holds no base64 text");
                return Property(Property::Data(bytes->begin(), bytes->end()));
            }
            Dictionary dictionary;
            for (const auto& [key, member] : members) {
                dictionary.keys.push_back(key);
                dictionary.values.push_back(propertyFromJSON(member));
            }
            return Property(std::move(dictionary));
        }
        default:
            malformed("a property is a text, number, boolean, object, {\"$url\"} or {\"$data\"}");
    }
}

Value propertyToJSON(const Property& property) {
    return std::visit(
        [](const auto& v) -> Value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, foundation::URL>) {
                Value out = Value::object();
                out.set("$url", v.absoluteString());
                return out;
            } else if constexpr (std::is_same_v<T, Property::Data>) {
                Value out = Value::object();
                out.set("$data", foundation::base64Encode(std::string(v.begin(), v.end())));
                return out;
            } else if constexpr (std::is_same_v<T, Dictionary>) {
                Value out = Value::object();
                for (std::size_t i = 0; i < v.keys.size(); ++i) out.set(v.keys[i], propertyToJSON(v.values[i]));
                return out;
            } else {
                return Value(v);
            }
        },
        property.value());
}

const RegistryEntryModel* DeviceModel::entry(std::string_view id) const {
    for (const auto& candidate : registry) {
        if (candidate.id == id) return &candidate;
    }
    return nullptr;
}

RegistryEntryModel* DeviceModel::entry(std::string_view id) {
    return const_cast<RegistryEntryModel*>(std::as_const(*this).entry(id));
}

const DiskModel* DeviceModel::disk(std::string_view bsdName) const {
    for (const auto& candidate : disks) {
        if (candidate.bsdName == bsdName) return &candidate;
    }
    return nullptr;
}

std::vector<const RegistryEntryModel*> DeviceModel::children(std::string_view id) const {
    std::vector<const RegistryEntryModel*> found;
    for (const auto& candidate : registry) {
        for (const auto& parent : candidate.parents) {
            if (parent == id) {
                found.push_back(&candidate);
                break;
            }
        }
    }
    return found;
}

std::optional<std::string> DeviceModel::path(std::string_view id, std::string_view plane) const {
    if (plane != "IOService") return std::nullopt;
    const RegistryEntryModel* current = entry(id);
    if (current == nullptr) return std::nullopt;
    if (current->path) return *current->path;
    // Names from the entry up to (not including) its topmost ancestor, along first parents.
    std::vector<std::string_view> names;
    std::set<std::string_view> seen;
    while (current != nullptr && !current->parents.empty() && seen.insert(current->id).second) {
        names.push_back(current->name ? std::string_view(*current->name) : std::string_view());
        current = entry(current->parents.front());
    }
    std::string path = std::string(plane) + ":";
    if (names.empty()) return path + "/";
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + std::string(*it);
    return path;
}

DeviceModel DeviceModel::parse(std::string_view json) {
    Value root;
    try {
        root = foundation::parseJSON(json);
    } catch (const std::exception& error) {
        malformed(std::string("not JSON: ") + error.what());
    }
    if (!root.isObject()) malformed("the document must be an object");
    DeviceModel model;
    if (const Value* generation = member(root, "generation")) {
        const std::int64_t value = integerOf(*generation, "\"generation\"");
        if (value < 0) malformed("\"generation\" must not be negative");
        model.generation = static_cast<std::uint64_t>(value);
    }
    if (const Value* registry = member(root, "registry")) {
        if (!registry->isArray()) malformed("\"registry\" must be a list");
        for (const Value& entry : registry->asArray()) model.registry.push_back(parseEntry(entry));
    }
    if (const Value* disks = member(root, "disks")) {
        if (!disks->isArray()) malformed("\"disks\" must be a list");
        for (const Value& disk : disks->asArray()) model.disks.push_back(parseDisk(disk));
    }
    checkReferences(model);
    return model;
}

std::string DeviceModel::serialize() const {
    Value root = Value::object();
    root.set("generation", static_cast<std::int64_t>(generation));
    Value entries = Value::array();
    for (const auto& entry : registry) {
        Value out = Value::object();
        out.set("id", entry.id);
        if (entry.className) out.set("class", *entry.className);
        if (entry.name) out.set("name", *entry.name);
        if (!entry.parents.empty()) {
            Value::Array parents;
            for (const auto& parent : entry.parents) parents.emplace_back(parent);
            out.set("parents", Value(std::move(parents)));
        }
        if (!entry.properties.keys.empty()) out.set("properties", propertyToJSON(Property(entry.properties)));
        if (!entry.iteratorResults.empty()) {
            Value::Array codes;
            for (const auto code : entry.iteratorResults) codes.emplace_back(static_cast<long long>(code));
            out.set("iterator_results", Value(std::move(codes)));
        }
        if (entry.propertiesError) out.set("properties_error", *entry.propertiesError);
        if (entry.path) out.set("path", *entry.path ? Value(**entry.path) : Value());
        entries.asArray().push_back(std::move(out));
    }
    root.set("registry", std::move(entries));
    Value disksOut = Value::array();
    for (const auto& disk : disks) {
        Value out = Value::object();
        out.set("bsd_name", disk.bsdName);
        if (disk.media) out.set("media", *disk.media);
        if (disk.wholeDisk) out.set("whole_disk", *disk.wholeDisk);
        if (disk.volumePath) out.set("volume_path", *disk.volumePath);
        if (!disk.dissenters.empty()) {
            Value dissenters = Value::object();
            for (const auto& [request, text] : disk.dissenters) {
                dissenters.set(keyForRequest(request), text ? Value(*text) : Value());
            }
            out.set("dissenters", std::move(dissenters));
        }
        if (!disk.delaysMilliseconds.empty()) {
            Value delays = Value::object();
            for (const auto& [request, milliseconds] : disk.delaysMilliseconds) {
                delays.set(keyForRequest(request), static_cast<std::int64_t>(milliseconds));
            }
            out.set("delays_ms", std::move(delays));
        }
        disksOut.asArray().push_back(std::move(out));
    }
    root.set("disks", std::move(disksOut));
    return foundation::writeJSON(root, {.prettyPrinted = true, .escapeSlashes = false});
}

DeviceModelStore::DeviceModelStore(std::string path) : path_(std::move(path)) {}

std::string DeviceModelStore::defaultPath() { return foundation::rootedPath("/var/db/iokit-standin/devices.json"); }

std::shared_ptr<DeviceModelStore> DeviceModelStore::current() {
    // One store per file, so its cache serves every caller of the process.
    static std::mutex mutex;  // guards stores
    static auto* stores = new std::map<std::string, std::shared_ptr<DeviceModelStore>>();
    const std::string path = defaultPath();
    std::lock_guard lock(mutex);
    auto& store = (*stores)[path];
    if (!store) store = std::make_shared<DeviceModelStore>(path);
    return store;
}

std::shared_ptr<const DeviceModel> DeviceModelStore::load() const {
    const std::string key = fileKey(path_);
    {
        std::lock_guard lock(mutex_);
        if (cached_ && key == cacheKey_) return cached_;
    }
    auto model = loadUncached();
    std::lock_guard lock(mutex_);
    cached_ = model;
    cacheKey_ = key;
    return model;
}

std::shared_ptr<const DeviceModel> DeviceModelStore::loadUncached() const {
    std::string text;
    try {
        text = foundation::readFile(path_);
    } catch (const foundation::FileError& error) {
        if (error.errorNumber() == ENOENT) return std::make_shared<const DeviceModel>();
        throw DeviceModelError(error.what());
    }
    try {
        return std::make_shared<const DeviceModel>(DeviceModel::parse(text));
    } catch (const std::invalid_argument& error) {
        throw DeviceModelError(error.what());
    }
}

void DeviceModelStore::save(DeviceModel& model) {
    ++model.generation;
    try {
        foundation::writeFileAtomically(path_, model.serialize());
    } catch (const std::exception& error) {
        throw DeviceModelError(error.what());
    }
}

DeviceModelStore::Lock::Lock(const DeviceModelStore& store) {
    const std::string lockPath = foundation::parentPath(store.path_) + "/.devices.lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw DeviceModelError("cannot open " + lockPath + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            throw DeviceModelError("cannot lock " + lockPath + ": " + std::strerror(errno));
        }
    }
}

DeviceModelStore::Lock::~Lock() { ::close(fd_); }

}  // namespace tarvelon::platform::iokit
