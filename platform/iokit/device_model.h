#pragma once

// The simulated machine behind the IOKit and Disk Arbitration stand-ins: registry entries and the
// disks that sit on them, read from one JSON file under the root folder so that a test and a
// running daemon see, and change, the same machine.
//
//   <root>/var/db/iokit-standin/devices.json
//   {
//     "registry": [
//       {"id": "root", "class": "IORegistryEntry", "name": "Root"},
//       {"id": "image", "class": "IOMedia", "name": "Apple Disk Image Media", "parents": ["root"],
//        "properties": {"BSD Name": "disk4", "DiskImageURL": {"$url": "file:///a.dmg"},
//                       "Content": "GUID", "Blob": {"$data": "AAEC"}, "Size": 512, "Info": {...}},
//        "iterator_results": [0, -536870212],     // codes of the next iterator creations
//        "properties_error": -536870212,          // reading every property fails with this code
//        "path": null}                            // the path cannot be read
//     ],
//     "disks": [
//       {"bsd_name": "disk4", "media": "image", "whole_disk": "disk4", "volume_path": "/Volumes/X",
//        "dissenters": {"unmount": "Resource busy", "force_unmount": null, "eject": "..."},
//        "delays_ms": {"unmount": 50}}
//     ]
//   }
//
// Entries keep their file order, which is the registry's order. An entry without "class" or
// "name" has none that can be read. Its path in the "IOService" plane is "IOService:/" followed by
// the names from below the topmost ancestor down to it (first parents), unless "path" gives it.
// A dissenter key with a text refuses that request with the text, with null refuses it without a
// text; an absent key lets it succeed. "generation" counts the changes and is kept by the
// stand-in. A missing file is an empty machine; a malformed one is refused as a whole.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/foundation/url.h"
#include "platform/foundation/value.h"

namespace tarvelon::platform::iokit {

class Property;

// A property dictionary; keys keep their order.
struct Dictionary {
    std::vector<std::string> keys;
    std::vector<Property> values;

    const Property* find(std::string_view key) const;
    friend bool operator==(const Dictionary&, const Dictionary&);
};

// One registry property: text, URL, number, boolean, data or dictionary. Equality is by kind and
// value (a text never equals a URL with the same text).
class Property {
public:
    using Data = std::vector<std::uint8_t>;
    using Storage = std::variant<std::string, foundation::URL, std::int64_t, double, bool, Data, Dictionary>;

    Property(Storage value) : value_(std::move(value)) {}

    const Storage& value() const { return value_; }
    const std::string* text() const { return std::get_if<std::string>(&value_); }
    const foundation::URL* url() const { return std::get_if<foundation::URL>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }
    // The JSON form of the fixture.
    std::string description() const;

    friend bool operator==(const Property&, const Property&) = default;

private:
    Storage value_;
};

// Converts between fixture JSON and properties; throws std::invalid_argument on a form that is no
// property (arrays, null, a "$url" that is no URL, bad base64).
Property propertyFromJSON(const foundation::Value& value);
foundation::Value propertyToJSON(const Property& property);

struct RegistryEntryModel {
    std::string id;
    std::optional<std::string> className;
    std::optional<std::string> name;
    std::vector<std::string> parents;
    Dictionary properties;
    std::vector<std::int32_t> iteratorResults;
    std::optional<std::int32_t> propertiesError;
    // Absent: computed; present and empty inside: cannot be read.
    std::optional<std::optional<std::string>> path;
};

enum class DiskRequest { unmount, forceUnmount, eject };

struct DiskModel {
    std::string bsdName;
    std::optional<std::string> media = {};
    std::optional<std::string> wholeDisk = {};
    std::optional<std::string> volumePath = {};
    // Per request: a refusal with an optional status text.
    std::map<DiskRequest, std::optional<std::string>> dissenters = {};
    std::map<DiskRequest, std::int64_t> delaysMilliseconds = {};
};

struct DeviceModel {
    std::uint64_t generation = 0;
    std::vector<RegistryEntryModel> registry;
    std::vector<DiskModel> disks;

    const RegistryEntryModel* entry(std::string_view id) const;
    RegistryEntryModel* entry(std::string_view id);
    const DiskModel* disk(std::string_view bsdName) const;
    // Children of an entry, in registry order.
    std::vector<const RegistryEntryModel*> children(std::string_view id) const;
    // The entry's path in a plane, when it can be read ("IOService" is the only plane).
    std::optional<std::string> path(std::string_view id, std::string_view plane) const;

    static DeviceModel parse(std::string_view json);  // throws std::invalid_argument
    std::string serialize() const;
};

// A malformed device file.
class DeviceModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The device file of the current root folder. Reads are cached until the file changes; changes
// are made under an exclusive lock of the folder and saved atomically, so several processes can
// share the file.
class DeviceModelStore {
public:
    explicit DeviceModelStore(std::string path);
    // The store of "<root>/var/db/iokit-standin/devices.json" for the current root folder.
    static std::shared_ptr<DeviceModelStore> current();
    static std::string defaultPath();

    const std::string& path() const { return path_; }
    // The current model (empty when the file is missing); throws DeviceModelError when the file is
    // malformed or unreadable.
    std::shared_ptr<const DeviceModel> load() const;
    // Applies a change to the freshest model and saves it with the next generation.
    template <class F>
    auto update(F&& change) {
        Lock lock(*this);
        DeviceModel model = *loadUncached();
        if constexpr (std::is_void_v<decltype(change(model))>) {
            change(model);
            save(model);
        } else {
            auto result = change(model);
            save(model);
            return result;
        }
    }

private:
    class Lock {
    public:
        explicit Lock(const DeviceModelStore& store);
        ~Lock();

    private:
        int fd_ = -1;
    };
    std::shared_ptr<const DeviceModel> loadUncached() const;
    void save(DeviceModel& model);

    std::string path_;
    mutable std::mutex mutex_;  // guards cached_ and cacheKey_
    mutable std::shared_ptr<const DeviceModel> cached_;
    mutable std::string cacheKey_;
};

}  // namespace tarvelon::platform::iokit
