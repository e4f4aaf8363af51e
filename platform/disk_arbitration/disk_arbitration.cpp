#include "platform/disk_arbitration/disk_arbitration.h"

#include <chrono>
#include <set>

#include "platform/foundation/json.h"
#include "platform/oslog/logger.h"

namespace tarvelon::platform::disk_arbitration {

namespace {

namespace fnd = foundation;
using iokit::DeviceModel;
using iokit::DiskRequest;

const oslog::Logger& logger() {
    static const oslog::Logger instance("com.tarvelon.platform", "disk-arbitration-standin");
    return instance;
}

std::shared_ptr<const DeviceModel> loadOrNone(const iokit::DeviceModelStore& store) {
    try {
        return store.load();
    } catch (const iokit::DeviceModelError& error) {
        logger().error("Unusable device file %{public}s: %{public}s", store.path(), error.what());
        return nullptr;
    }
}

// Removes a disk, the disks on it, their media entries and every entry below them.
void removeEjected(DeviceModel& model, const std::string& bsdName) {
    std::set<std::string> disks{bsdName};
    for (const auto& disk : model.disks) {
        if (disk.wholeDisk == bsdName) disks.insert(disk.bsdName);
    }
    std::set<std::string> entries;
    std::vector<std::string> pending;
    for (const auto& disk : model.disks) {
        if (disks.contains(disk.bsdName) && disk.media) pending.push_back(*disk.media);
    }
    while (!pending.empty()) {
        const std::string id = pending.back();
        pending.pop_back();
        if (!entries.insert(id).second) continue;
        for (const auto* child : model.children(id)) pending.push_back(child->id);
    }
    std::erase_if(model.registry, [&](const auto& entry) { return entries.contains(entry.id); });
    for (auto& entry : model.registry) {
        std::erase_if(entry.parents, [&](const auto& parent) { return entries.contains(parent); });
    }
    std::erase_if(model.disks, [&](const auto& disk) {
        return disks.contains(disk.bsdName) || (disk.media && entries.contains(*disk.media));
    });
}

}  // namespace

std::optional<Disk> Disk::fromVolumePath(const std::shared_ptr<Session>& session, const fnd::URL& volume) {
    if (!session) return std::nullopt;
    const auto model = loadOrNone(*session->store());
    if (!model) return std::nullopt;
    const std::string path = volume.path();
    for (const auto& disk : model->disks) {
        if (disk.volumePath && fnd::URL::fileURL(*disk.volumePath).path() == path) {
            return Disk(session, session->store(), disk.bsdName);
        }
    }
    return std::nullopt;
}

std::optional<Disk> Disk::fromIOMedia(const std::shared_ptr<Session>& session, const iokit::RegistryEntry& media) {
    if (!session) return std::nullopt;
    const auto model = loadOrNone(*session->store());
    if (!model) return std::nullopt;
    for (const auto& disk : model->disks) {
        if (disk.media == media.id()) return Disk(session, session->store(), disk.bsdName);
    }
    return std::nullopt;
}

std::optional<Disk> Disk::wholeDisk() const {
    const auto model = loadOrNone(*store_);
    const iokit::DiskModel* disk = model ? model->disk(bsdName_) : nullptr;
    if (disk == nullptr || !disk->wholeDisk || model->disk(*disk->wholeDisk) == nullptr) return std::nullopt;
    return Disk(session_, store_, *disk->wholeDisk);
}

std::optional<iokit::RegistryEntry> Disk::ioMedia() const {
    const auto model = loadOrNone(*store_);
    const iokit::DiskModel* disk = model ? model->disk(bsdName_) : nullptr;
    if (disk == nullptr || !disk->media || model->entry(*disk->media) == nullptr) return std::nullopt;
    return iokit::RegistryEntry(store_, *disk->media);
}

std::string Disk::Description::description() const { return fnd::writeJSON(dictionary, {.escapeSlashes = false}); }

std::optional<Disk::Description> Disk::description() const {
    const auto model = loadOrNone(*store_);
    const iokit::DiskModel* disk = model ? model->disk(bsdName_) : nullptr;
    if (disk == nullptr) return std::nullopt;
    fnd::Value dictionary = fnd::Value::object();
    dictionary.set("DAMediaBSDName", disk->bsdName);
    dictionary.set("DAMediaWhole", disk->wholeDisk == disk->bsdName);
    if (const auto* entry = disk->media ? model->entry(*disk->media) : nullptr) {
        if (entry->name) dictionary.set("DAMediaName", *entry->name);
        if (auto path = model->path(entry->id, iokit::kIOServicePlane)) dictionary.set("DAMediaPath", *path);
        if (entry->className) dictionary.set("DAMediaKind", *entry->className);
    }
    if (disk->volumePath) dictionary.set("DAVolumePath", fnd::URL::fileURL(*disk->volumePath, true).absoluteString());
    return Description{std::move(dictionary)};
}

void Disk::unmount(std::uint32_t options, Callback callback, void* context) const {
    const auto kind = (options & kDADiskUnmountOptionForce) == kDADiskUnmountOptionForce ? DiskRequest::forceUnmount
                                                                                         : DiskRequest::unmount;
    if (auto session = session_.lock()) {
        session->enqueue({kind, options, *this, std::move(callback), context});
    } else {
        const Dissenter ended{kDAReturnNotReady, std::nullopt};
        callback(*this, &ended, context);
    }
}

void Disk::eject(std::uint32_t options, Callback callback, void* context) const {
    if (auto session = session_.lock()) {
        session->enqueue({DiskRequest::eject, options, *this, std::move(callback), context});
    } else {
        const Dissenter ended{kDAReturnNotReady, std::nullopt};
        callback(*this, &ended, context);
    }
}

Session::Session(std::shared_ptr<iokit::DeviceModelStore> store) : store_(std::move(store)) {
    thread_ = std::thread([this] { run(); });
}

std::shared_ptr<Session> Session::create() {
    auto store = iokit::DeviceModelStore::current();
    if (!loadOrNone(*store)) return nullptr;
    return std::shared_ptr<Session>(new Session(std::move(store)));
}

Session::~Session() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Session::enqueue(Request request) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(request));
            wake_.notify_all();
            return;
        }
    }
    const Dissenter ended{kDAReturnNotReady, std::nullopt};
    request.callback(request.disk, &ended, request.context);
}

void Session::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping with nothing left
        Request request = std::move(queue_.front());
        queue_.pop_front();

        std::chrono::milliseconds delay{0};
        if (const auto model = loadOrNone(*store_)) {
            if (const auto* disk = model->disk(request.disk.bsdName())) {
                if (auto found = disk->delaysMilliseconds.find(request.kind); found != disk->delaysMilliseconds.end()) {
                    delay = std::chrono::milliseconds(found->second);
                }
            }
        }
        // The delay stands for the time the system takes; ending the session cuts it short.
        const bool ended = wake_.wait_for(lock, delay, [&] { return stopping_; });
        lock.unlock();
        std::optional<Dissenter> dissenter;
        if (ended) {
            dissenter = Dissenter{kDAReturnNotReady, std::nullopt};
        } else {
            dissenter = perform(request);
        }
        request.callback(request.disk, dissenter ? &*dissenter : nullptr, request.context);
        lock.lock();
    }
}

std::optional<Dissenter> Session::perform(const Request& request) {
    try {
        return store_->update([&](DeviceModel& model) -> std::optional<Dissenter> {
            const iokit::DiskModel* disk = model.disk(request.disk.bsdName());
            if (disk == nullptr) return Dissenter{kDAReturnNotFound, std::nullopt};
            if (auto scripted = disk->dissenters.find(request.kind); scripted != disk->dissenters.end()) {
                return Dissenter{kDAReturnBusy, scripted->second};
            }
            const std::string name = disk->bsdName;
            if (request.kind == DiskRequest::eject) {
                removeEjected(model, name);
                return std::nullopt;
            }
            const bool whole = (request.options & kDADiskUnmountOptionWhole) != 0;
            for (auto& candidate : model.disks) {
                if (candidate.bsdName == name || (whole && candidate.wholeDisk == name)) candidate.volumePath.reset();
            }
            return std::nullopt;
        });
    } catch (const iokit::DeviceModelError& error) {
        logger().error("Unusable device file %{public}s: %{public}s", store_->path(), error.what());
        return Dissenter{kDAReturnNotReady, std::nullopt};
    }
}

}  // namespace tarvelon::platform::disk_arbitration
