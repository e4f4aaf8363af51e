#pragma once

// The IOKit registry stand-in over the simulated device model (device_model.h). Entries and
// iterators are handles that release themselves; an entry whose object has left the model (an
// ejected disk's media) answers nothing. A malformed device file answers nothing either, after an
// error log naming the file (category "iokit-standin").

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/iokit/device_model.h"

namespace tarvelon::platform::iokit {

using kern_return_t = std::int32_t;
inline constexpr kern_return_t kIOReturnSuccess = 0;
inline constexpr kern_return_t kIOReturnError = static_cast<kern_return_t>(0xe00002bc);
inline constexpr kern_return_t kIOReturnBadArgument = static_cast<kern_return_t>(0xe00002c2);
inline constexpr kern_return_t kIOReturnNotFound = static_cast<kern_return_t>(0xe00002f0);

// Walk options: every level (not only direct neighbours), and towards the ancestors.
inline constexpr std::uint32_t kIORegistryIterateRecursively = 1;
inline constexpr std::uint32_t kIORegistryIterateParents = 2;

inline constexpr std::string_view kIOServicePlane = "IOService";

class RegistryEntry {
public:
    RegistryEntry(std::shared_ptr<DeviceModelStore> store, std::string id);

    const std::string& id() const { return id_; }
    const std::shared_ptr<DeviceModelStore>& store() const { return store_; }

    // The class name; none when it cannot be read or the entry is gone.
    std::optional<std::string> className() const;
    // The registry name; none when it cannot be read.
    std::optional<std::string> name() const;
    // The path in a plane ("IOService:/..."); none when it cannot be read.
    std::optional<std::string> path(std::string_view plane = kIOServicePlane) const;
    // One property of the entry itself.
    std::optional<Property> property(std::string_view key) const;
    // All properties, or the failure's result code.
    struct Properties {
        kern_return_t result = kIOReturnSuccess;
        Dictionary dictionary;
    };
    Properties properties() const;
    // The first value of `key` on the entry or, with kIORegistryIterateRecursively and
    // kIORegistryIterateParents, on its ancestors in walk order.
    std::optional<Property> searchProperty(std::string_view plane, std::string_view key, std::uint32_t options) const;

    friend bool operator==(const RegistryEntry& a, const RegistryEntry& b) { return a.id_ == b.id_; }

private:
    std::shared_ptr<DeviceModelStore> store_;
    std::string id_;
};

// A walk's entries, fixed when it was created; it turns invalid once the model changes, as the
// platform's iterators do when the registry changes under them.
class Iterator {
public:
    Iterator() = default;
    bool isValid() const;
    // The next entry, or none at the end.
    std::optional<RegistryEntry> next();

private:
    friend struct IteratorFactory;
    std::shared_ptr<DeviceModelStore> store_;
    std::vector<std::string> ids_;
    std::size_t position_ = 0;
    std::uint64_t generation_ = 0;
    bool valid_ = false;
};

struct IteratorCreation {
    kern_return_t result = kIOReturnSuccess;
    Iterator iterator;  // invalid unless result is kIOReturnSuccess
};

// An iterator over the entry's descendants or (kIORegistryIterateParents) ancestors, depth first
// in registry order, each entry once. Without kIORegistryIterateRecursively only direct neighbours.
// The entry's scripted "iterator_results" decide the result code of each creation in turn.
IteratorCreation createIterator(const RegistryEntry& entry, std::string_view plane, std::uint32_t options);

// The first entry of the class, in registry order (classes match exactly).
std::optional<RegistryEntry> matchingService(std::string_view className);

// The first entry, in registry order, whose "BSD Name" property is this text: the service that a
// BSD-name matching dictionary finds.
std::optional<RegistryEntry> matchingServiceForBSDName(std::string_view bsdName);

// The entry with this fixture id in the current model, when there is one.
std::optional<RegistryEntry> entryWithID(std::string_view id);

}  // namespace tarvelon::platform::iokit
