#include "platform/iokit/registry.h"

#include <set>

#include "platform/oslog/logger.h"

namespace tarvelon::platform::iokit {

namespace {

const oslog::Logger& logger() {
    static const oslog::Logger instance("com.tarvelon.platform", "iokit-standin");
    return instance;
}

std::shared_ptr<const DeviceModel> loadOrNone(const DeviceModelStore& store) {
    try {
        return store.load();
    } catch (const DeviceModelError& error) {
        logger().error("Unusable device file %{public}s: %{public}s", store.path(), error.what());
        return nullptr;
    }
}

// Depth-first, pre-order, each entry once (a cycle in the file cannot make the walk loop).
void walk(const DeviceModel& model, const RegistryEntryModel& from, bool towardsParents, bool recursive,
          std::set<std::string>& visited, std::vector<std::string>& out) {
    std::vector<const RegistryEntryModel*> next;
    if (towardsParents) {
        for (const auto& parent : from.parents) next.push_back(model.entry(parent));
    } else {
        next = model.children(from.id);
    }
    for (const RegistryEntryModel* entry : next) {
        if (entry == nullptr || !visited.insert(entry->id).second) continue;
        out.push_back(entry->id);
        if (recursive) walk(model, *entry, towardsParents, recursive, visited, out);
    }
}

}  // namespace

struct IteratorFactory {
    static Iterator make(std::shared_ptr<DeviceModelStore> store, std::vector<std::string> ids,
                         std::uint64_t generation) {
        Iterator iterator;
        iterator.store_ = std::move(store);
        iterator.ids_ = std::move(ids);
        iterator.generation_ = generation;
        iterator.valid_ = true;
        return iterator;
    }
};

RegistryEntry::RegistryEntry(std::shared_ptr<DeviceModelStore> store, std::string id)
    : store_(std::move(store)), id_(std::move(id)) {}

std::optional<std::string> RegistryEntry::className() const {
    const auto model = loadOrNone(*store_);
    const RegistryEntryModel* entry = model ? model->entry(id_) : nullptr;
    return entry != nullptr ? entry->className : std::nullopt;
}

std::optional<std::string> RegistryEntry::name() const {
    const auto model = loadOrNone(*store_);
    const RegistryEntryModel* entry = model ? model->entry(id_) : nullptr;
    return entry != nullptr ? entry->name : std::nullopt;
}

std::optional<std::string> RegistryEntry::path(std::string_view plane) const {
    const auto model = loadOrNone(*store_);
    return model ? model->path(id_, plane) : std::nullopt;
}

std::optional<Property> RegistryEntry::property(std::string_view key) const {
    const auto model = loadOrNone(*store_);
    const RegistryEntryModel* entry = model ? model->entry(id_) : nullptr;
    if (entry == nullptr || entry->propertiesError) return std::nullopt;
    const Property* found = entry->properties.find(key);
    return found != nullptr ? std::optional<Property>(*found) : std::nullopt;
}

RegistryEntry::Properties RegistryEntry::properties() const {
    const auto model = loadOrNone(*store_);
    if (!model) return {kIOReturnError, {}};
    const RegistryEntryModel* entry = model->entry(id_);
    if (entry == nullptr) return {kIOReturnNotFound, {}};
    if (entry->propertiesError) return {*entry->propertiesError, {}};
    return {kIOReturnSuccess, entry->properties};
}

std::optional<Property> RegistryEntry::searchProperty(std::string_view plane, std::string_view key,
                                                      std::uint32_t options) const {
    const auto model = loadOrNone(*store_);
    const RegistryEntryModel* entry = model ? model->entry(id_) : nullptr;
    if (entry == nullptr || plane != kIOServicePlane) return std::nullopt;
    std::vector<std::string> order{entry->id};
    if ((options & kIORegistryIterateRecursively) != 0) {
        std::set<std::string> visited{entry->id};
        walk(*model, *entry, (options & kIORegistryIterateParents) != 0, true, visited, order);
    }
    for (const auto& id : order) {
        const RegistryEntryModel* candidate = model->entry(id);
        if (candidate->propertiesError) continue;
        if (const Property* found = candidate->properties.find(key)) return *found;
    }
    return std::nullopt;
}

bool Iterator::isValid() const {
    if (!valid_) return false;
    const auto model = loadOrNone(*store_);
    return model && model->generation == generation_;
}

std::optional<RegistryEntry> Iterator::next() {
    if (position_ >= ids_.size()) return std::nullopt;
    return RegistryEntry(store_, ids_[position_++]);
}

IteratorCreation createIterator(const RegistryEntry& entry, std::string_view plane, std::uint32_t options) {
    const auto& store = entry.store();
    if (plane != kIOServicePlane) return {kIOReturnBadArgument, {}};
    std::shared_ptr<const DeviceModel> model;
    kern_return_t scripted = kIOReturnSuccess;
    try {
        model = store->load();
        const RegistryEntryModel* base = model->entry(entry.id());
        if (base == nullptr) return {kIOReturnNotFound, {}};
        if (!base->iteratorResults.empty()) {
            // A scripted result is used once: take it off the file.
            scripted = store->update([&](DeviceModel& changed) {
                RegistryEntryModel* target = changed.entry(entry.id());
                if (target == nullptr || target->iteratorResults.empty()) return kIOReturnSuccess;
                const kern_return_t code = target->iteratorResults.front();
                target->iteratorResults.erase(target->iteratorResults.begin());
                return code;
            });
            model = store->load();
        }
    } catch (const DeviceModelError& error) {
        logger().error("Unusable device file %{public}s: %{public}s", store->path(), error.what());
        return {kIOReturnError, {}};
    }
    if (scripted != kIOReturnSuccess) return {scripted, {}};
    const RegistryEntryModel* base = model->entry(entry.id());
    if (base == nullptr) return {kIOReturnNotFound, {}};
    std::set<std::string> visited{base->id};
    std::vector<std::string> ids;
    walk(*model, *base, (options & kIORegistryIterateParents) != 0, (options & kIORegistryIterateRecursively) != 0,
         visited, ids);
    return {kIOReturnSuccess, IteratorFactory::make(store, std::move(ids), model->generation)};
}

std::optional<RegistryEntry> matchingService(std::string_view className) {
    auto store = DeviceModelStore::current();
    const auto model = loadOrNone(*store);
    if (!model) return std::nullopt;
    for (const auto& entry : model->registry) {
        if (entry.className == className) return RegistryEntry(store, entry.id);
    }
    return std::nullopt;
}

std::optional<RegistryEntry> matchingServiceForBSDName(std::string_view bsdName) {
    auto store = DeviceModelStore::current();
    const auto model = loadOrNone(*store);
    if (!model) return std::nullopt;
    for (const auto& entry : model->registry) {
        const Property* name = entry.properties.find("BSD Name");
        if (name != nullptr && name->text() != nullptr && *name->text() == bsdName) {
            return RegistryEntry(store, entry.id);
        }
    }
    return std::nullopt;
}

std::optional<RegistryEntry> entryWithID(std::string_view id) {
    auto store = DeviceModelStore::current();
    const auto model = loadOrNone(*store);
    if (!model || model->entry(id) == nullptr) return std::nullopt;
    return RegistryEntry(store, std::string(id));
}

}  // namespace tarvelon::platform::iokit
