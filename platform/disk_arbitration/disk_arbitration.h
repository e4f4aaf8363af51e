#pragma once

// The Disk Arbitration stand-in over the simulated device model (platform/iokit/device_model.h).
// A session answers unmount and eject requests on its own thread, in the order they were made,
// each after the disk's scripted delay; every request's callback runs exactly once, also when the
// session ends first (then it is refused with kDAReturnNotReady and no status text). A successful
// unmount takes the volume paths off the model; a successful eject removes the disk, the disks
// that lie on it, their media entries and everything below those entries.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/url.h"
#include "platform/foundation/value.h"
#include "platform/iokit/registry.h"

namespace tarvelon::platform::disk_arbitration {

using DAReturn = std::int32_t;
inline constexpr DAReturn kDAReturnSuccess = 0;
inline constexpr DAReturn kDAReturnBusy = static_cast<DAReturn>(0xF8DA0002);
inline constexpr DAReturn kDAReturnNotFound = static_cast<DAReturn>(0xF8DA0006);
inline constexpr DAReturn kDAReturnNotReady = static_cast<DAReturn>(0xF8DA000A);

inline constexpr std::uint32_t kDADiskUnmountOptionDefault = 0;
inline constexpr std::uint32_t kDADiskUnmountOptionWhole = 0x1;
inline constexpr std::uint32_t kDADiskUnmountOptionForce = 0x80000;
inline constexpr std::uint32_t kDADiskEjectOptionDefault = 0;

// A refusal of a request: its status and, when the refusing party gave one, its status text.
struct Dissenter {
    DAReturn status = kDAReturnBusy;
    std::optional<std::string> statusString;
};

class Session;

// A disk of the model, by its BSD name, made through a session.
class Disk {
public:
    // The disk mounted at the URL's path, when there is one.
    static std::optional<Disk> fromVolumePath(const std::shared_ptr<Session>& session, const foundation::URL& volume);
    // The disk whose media object is the entry, when there is one.
    static std::optional<Disk> fromIOMedia(const std::shared_ptr<Session>& session, const iokit::RegistryEntry& media);

    const std::string& bsdName() const { return bsdName_; }
    // The whole disk this disk lies on (itself for a whole disk); none when it has none or is gone.
    std::optional<Disk> wholeDisk() const;
    // The disk's media object; none once the disk or its media is gone.
    std::optional<iokit::RegistryEntry> ioMedia() const;
    // The disk's description: "DAMediaBSDName", "DAMediaWhole", "DAMediaName", "DAMediaPath",
    // "DAMediaKind" and, while mounted, "DAVolumePath"; none once the disk is gone.
    struct Description {
        foundation::Value dictionary;
        std::string description() const;
    };
    std::optional<Description> description() const;

    // Completion of an unmount or eject: the disk, the refusal when there was one, and the context
    // given with the request. Runs on the session's thread.
    using Callback = std::function<void(const Disk& disk, const Dissenter* dissenter, void* context)>;
    // kDADiskUnmountOptionWhole unmounts every volume of the whole disk; kDADiskUnmountOptionForce
    // selects the disk's "force_unmount" script.
    void unmount(std::uint32_t options, Callback callback, void* context) const;
    void eject(std::uint32_t options, Callback callback, void* context) const;

    friend bool operator==(const Disk& a, const Disk& b) { return a.bsdName_ == b.bsdName_; }

private:
    Disk(std::weak_ptr<Session> session, std::shared_ptr<iokit::DeviceModelStore> store, std::string bsdName)
        : session_(std::move(session)), store_(std::move(store)), bsdName_(std::move(bsdName)) {}
    friend class Session;

    std::weak_ptr<Session> session_;
    std::shared_ptr<iokit::DeviceModelStore> store_;
    std::string bsdName_;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    // None when the device file cannot be used (an error log names the file, category
    // "disk-arbitration-standin"). A missing file is a machine without disks.
    static std::shared_ptr<Session> create();
    // Answers what is still queued (refused) and ends the session's thread. A callback must not
    // drop the last reference to its own session.
    ~Session();

    const std::shared_ptr<iokit::DeviceModelStore>& store() const { return store_; }

private:
    struct Request {
        iokit::DiskRequest kind;
        std::uint32_t options;
        Disk disk;
        Disk::Callback callback;
        void* context;
    };
    friend class Disk;
    explicit Session(std::shared_ptr<iokit::DeviceModelStore> store);
    void enqueue(Request request);
    void run();
    // Applies the request to the model; the refusal when there is one.
    std::optional<Dissenter> perform(const Request& request);

    std::shared_ptr<iokit::DeviceModelStore> store_;
    std::mutex mutex_;  // guards queue_ and stopping_
    std::condition_variable wake_;
    std::deque<Request> queue_;
    bool stopping_ = false;
    std::thread thread_;  // started last in the constructor, joined first in the destructor
};

}  // namespace tarvelon::platform::disk_arbitration
