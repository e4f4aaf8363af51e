#include "platform/endpoint_security/replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/endpoint_security/simulated_service.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/json.h"
#include "platform/oslog/logger.h"

namespace tarvelon::platform::endpoint_security {

namespace fnd = foundation;

namespace {

const oslog::Logger& logger() {
    static const oslog::Logger instance("es-replay");
    return instance;
}

// Reads the members of one object; absent or null members keep the value they had.
class Reader {
public:
    explicit Reader(const fnd::Decoder& decoder) : keyed_(decoder.keyed()) {}

    const fnd::KeyedDecoder& keyed() const { return keyed_; }

    template <class T>
    void number(std::string_view key, T& out) const {
        if constexpr (std::is_enum_v<T>) {
            if (const auto value = keyed_.decodeIfPresent<std::underlying_type_t<T>>(key)) out = static_cast<T>(*value);
        } else {
            if (const auto value = keyed_.decodeIfPresent<T>(key)) out = *value;
        }
    }

    void bytes(std::string_view key, std::string& out) const {
        if (const auto token = text(key)) out = *token;
    }

    void token(std::string_view key, es_string_token_t& out) const { out.data = text(key); }

    template <std::size_t N>
    void byteArray(std::string_view key, std::array<std::uint8_t, N>& out) const {
        if (const auto value = optionalByteArray<N>(key)) out = *value;
    }

    template <std::size_t N>
    std::optional<std::array<std::uint8_t, N>> optionalByteArray(std::string_view key) const {
        const auto data = keyed_.decodeIfPresent<fnd::Value::Data>(key);
        if (!data) return std::nullopt;
        if (data->size() != N) {
            keyed_.nested(key).fail(
                fnd::DecodingError::Kind::dataCorrupted,
                "Expected " + std::to_string(N) + " bytes but found " + std::to_string(data->size()) + ".");
        }
        std::array<std::uint8_t, N> out{};
        std::memcpy(out.data(), data->data(), N);
        return out;
    }

    template <class T, class Read>
    void object(std::string_view key, T& out, Read read) const {
        const fnd::Value* value = keyed_.decoder().value().find(key);
        if (value == nullptr || value->isNull()) return;
        read(Reader(keyed_.decoder().child(*value, std::string(key))), out);
    }

    template <class T, class Read>
    void optionalObject(std::string_view key, std::optional<T>& out, Read read) const {
        const fnd::Value* value = keyed_.decoder().value().find(key);
        if (value == nullptr || value->isNull()) return;
        T made{};
        read(Reader(keyed_.decoder().child(*value, std::string(key))), made);
        out = std::move(made);
    }

private:
    // A text member: a string, or {"bytes": base64}; none when absent or null.
    std::optional<std::string> text(std::string_view key) const {
        const fnd::Value* value = keyed_.decoder().value().find(key);
        if (value == nullptr || value->isNull()) return std::nullopt;
        const fnd::Decoder member = keyed_.decoder().child(*value, std::string(key));
        if (value->kind() == fnd::Value::Kind::string) return value->asString();
        if (!value->isObject()) member.typeMismatch("String");
        const auto data = member.keyed().decode<fnd::Value::Data>("bytes");
        return std::string(data.begin(), data.end());
    }

    fnd::KeyedDecoder keyed_;
};

void readFile(const Reader& r, es_file_t& f) {
    r.token("path", f.path);
    r.number("path_truncated", f.path_truncated);
}

void readTimeval(const Reader& r, timeval& t) {
    r.number("tv_sec", t.tv_sec);
    r.number("tv_usec", t.tv_usec);
}

void readTimespec(const Reader& r, timespec& t) {
    r.number("tv_sec", t.tv_sec);
    r.number("tv_nsec", t.tv_nsec);
}

void readToken(const Reader& r, std::string_view key, audit_token_t& out) {
    if (const auto token = r.keyed().decodeIfPresent<audit_token_t>(key)) out = *token;
}

void readProcess(const Reader& r, es_process_t& p) {
    p.audit_token = r.keyed().decode<audit_token_t>("audit_token");
    r.number("ppid", p.ppid);
    r.number("original_ppid", p.original_ppid);
    r.number("group_id", p.group_id);
    r.number("session_id", p.session_id);
    r.number("codesigning_flags", p.codesigning_flags);
    r.number("is_platform_binary", p.is_platform_binary);
    r.number("is_es_client", p.is_es_client);
    r.byteArray("cdhash", p.cdhash);
    r.token("signing_id", p.signing_id);
    r.token("team_id", p.team_id);
    r.object("executable", p.executable, readFile);
    r.optionalObject("tty", p.tty, readFile);
    r.object("start_time", p.start_time, readTimeval);
    readToken(r, "responsible_audit_token", p.responsible_audit_token);
    readToken(r, "parent_audit_token", p.parent_audit_token);
}

void readTokens(const Reader& r, std::string_view key, std::vector<es_string_token_t>& out) {
    const fnd::Value* value = r.keyed().decoder().value().find(key);
    if (value == nullptr || value->isNull()) return;
    const fnd::Decoder list = r.keyed().decoder().child(*value, std::string(key));
    if (value->kind() != fnd::Value::Kind::array) list.typeMismatch("Array");
    // Each element read as the member "_" of a one-member object, so one text rule serves all.
    for (std::size_t i = 0; i < value->asArray().size(); ++i) {
        fnd::Value::Object holder;
        holder.emplace_back("_", value->asArray()[i]);
        const fnd::Value wrapped(std::move(holder));
        es_string_token_t token;
        Reader(list.child(wrapped, "Index " + std::to_string(i))).token("_", token);
        out.push_back(std::move(token));
    }
}

void readBtmItem(const Reader& r, es_btm_launch_item_t& item) {
    r.number("item_type", item.item_type);
    r.number("legacy", item.legacy);
    r.number("managed", item.managed);
    r.number("uid", item.uid);
    r.token("item_url", item.item_url);
    r.token("app_url", item.app_url);
}

void readSignedFileInfo(const Reader& r, es_signed_file_info_t& info) {
    r.byteArray("cdhash", info.cdhash);
    r.token("signing_id", info.signing_id);
    r.token("team_id", info.team_id);
}

template <class Destination>
void readNewPath(const Reader& r, Destination& destination) {
    r.object("existing_file", destination.existing_file, readFile);
    r.object("new_path", destination.new_path, [](const Reader& n, auto& newPath) {
        n.object("dir", newPath.dir, readFile);
        n.token("filename", newPath.filename);
    });
}

// The event member of `type`, read from the object `r`; none for a type without one.
es_events_t readEvent(const Reader& r, es_event_type_t type) {
    switch (type) {
        case ES_EVENT_TYPE_NOTIFY_EXEC: {
            es_event_exec_t e;
            r.object("target", e.target, readProcess);
            readTokens(r, "args", e.args);
            readTokens(r, "env", e.env);
            r.object("cwd", e.cwd, readFile);
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_FORK: {
            es_event_fork_t e;
            r.object("child", e.child, readProcess);
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_EXIT: {
            es_event_exit_t e;
            r.number("stat", e.stat);
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_CREATE:
        case ES_EVENT_TYPE_AUTH_CREATE: {
            es_event_create_t e;
            r.number("destination_type", e.destination_type);
            r.object("destination", e.destination, [](const Reader& d, auto& destination) {
                d.object("existing_file", destination.existing_file, readFile);
                d.object("new_path", destination.new_path, [](const Reader& n, auto& newPath) {
                    n.object("dir", newPath.dir, readFile);
                    n.token("filename", newPath.filename);
                    n.number("mode", newPath.mode);
                });
            });
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_MOUNT: {
            es_event_mount_t e;
            r.object("statfs", e.statfs, [](const Reader& s, es_statfs_t& statfs) {
                s.bytes("f_mntonname", statfs.f_mntonname);
                s.bytes("f_mntfromname", statfs.f_mntfromname);
                s.bytes("f_fstypename", statfs.f_fstypename);
                s.number("f_owner", statfs.f_owner);
            });
            r.number("disposition", e.disposition);
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_SETEXTATTR: {
            es_event_setextattr_t e;
            r.object("target", e.target, readFile);
            r.token("extattr", e.extattr);
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_DELETEEXTATTR: {
            es_event_deleteextattr_t e;
            r.object("target", e.target, readFile);
            r.token("extattr", e.extattr);
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_PTY_GRANT: {
            es_event_pty_grant_t e;
            r.number("dev", e.dev);
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_XP_MALWARE_DETECTED: {
            es_event_xp_malware_detected_t e;
            r.token("signature_version", e.signature_version);
            r.token("malware_identifier", e.malware_identifier);
            r.token("incident_identifier", e.incident_identifier);
            r.token("detected_path", e.detected_path);
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_XP_MALWARE_REMEDIATED: {
            es_event_xp_malware_remediated_t e;
            r.token("signature_version", e.signature_version);
            r.token("malware_identifier", e.malware_identifier);
            r.token("incident_identifier", e.incident_identifier);
            r.token("action_type", e.action_type);
            r.number("success", e.success);
            r.token("result_description", e.result_description);
            r.token("remediated_path", e.remediated_path);
            e.remediated_process_audit_token =
                r.keyed().decodeIfPresent<audit_token_t>("remediated_process_audit_token");
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_OPENSSH_LOGIN: {
            es_event_openssh_login_t e;
            r.number("success", e.success);
            r.number("result_type", e.result_type);
            r.number("source_address_type", e.source_address_type);
            r.token("source_address", e.source_address);
            r.token("username", e.username);
            r.number("has_uid", e.has_uid);
            r.object("uid", e.uid, [](const Reader& u, es_uid_t& uid) { u.number("uid", uid.uid); });
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_LOGIN_LOGIN: {
            es_event_login_login_t e;
            r.number("success", e.success);
            r.token("failure_message", e.failure_message);
            r.token("username", e.username);
            r.number("has_uid", e.has_uid);
            r.object("uid", e.uid, [](const Reader& u, es_uid_t& uid) { u.number("uid", uid.uid); });
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_BTM_LAUNCH_ITEM_ADD: {
            es_event_btm_launch_item_add_t e;
            r.optionalObject("instigator", e.instigator, readProcess);
            r.optionalObject("app", e.app, readProcess);
            r.object("item", e.item, readBtmItem);
            r.token("executable_path", e.executable_path);
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_BTM_LAUNCH_ITEM_REMOVE: {
            es_event_btm_launch_item_remove_t e;
            r.optionalObject("instigator", e.instigator, readProcess);
            r.optionalObject("app", e.app, readProcess);
            r.object("item", e.item, readBtmItem);
            return e;
        }
        case ES_EVENT_TYPE_NOTIFY_GATEKEEPER_USER_OVERRIDE: {
            es_event_gatekeeper_user_override_t e;
            r.number("file_type", e.file_type);
            r.object("file", e.file, [](const Reader& f, auto& file) {
                f.token("file_path", file.file_path);
                f.object("file", file.file, readFile);
            });
            e.sha256 = r.optionalByteArray<32>("sha256");
            r.optionalObject("signing_info", e.signing_info, readSignedFileInfo);
            return e;
        }
        case ES_EVENT_TYPE_AUTH_OPEN: {
            es_event_open_t e;
            r.number("fflag", e.fflag);
            r.object("file", e.file, readFile);
            return e;
        }
        case ES_EVENT_TYPE_AUTH_UNLINK: {
            es_event_unlink_t e;
            r.object("target", e.target, readFile);
            r.object("parent_dir", e.parent_dir, readFile);
            return e;
        }
        case ES_EVENT_TYPE_AUTH_RENAME: {
            es_event_rename_t e;
            r.object("source", e.source, readFile);
            r.number("destination_type", e.destination_type);
            r.object("destination", e.destination,
                     [](const Reader& d, auto& destination) { readNewPath(d, destination); });
            return e;
        }
        case ES_EVENT_TYPE_AUTH_TRUNCATE: {
            es_event_truncate_t e;
            r.object("target", e.target, readFile);
            return e;
        }
        case ES_EVENT_TYPE_AUTH_LINK: {
            es_event_link_t e;
            r.object("source", e.source, readFile);
            r.object("target_dir", e.target_dir, readFile);
            r.token("target_filename", e.target_filename);
            return e;
        }
        case ES_EVENT_TYPE_AUTH_EXCHANGEDATA: {
            es_event_exchangedata_t e;
            r.object("file1", e.file1, readFile);
            r.object("file2", e.file2, readFile);
            return e;
        }
        case ES_EVENT_TYPE_AUTH_COPYFILE: {
            es_event_copyfile_t e;
            r.object("source", e.source, readFile);
            r.optionalObject("target_file", e.target_file, readFile);
            r.object("target_dir", e.target_dir, readFile);
            r.token("target_name", e.target_name);
            r.number("mode", e.mode);
            r.number("flags", e.flags);
            return e;
        }
    }
    return std::monostate{};
}

bool isAuthType(es_event_type_t type) {
    switch (type) {
        case ES_EVENT_TYPE_AUTH_OPEN:
        case ES_EVENT_TYPE_AUTH_RENAME:
        case ES_EVENT_TYPE_AUTH_UNLINK:
        case ES_EVENT_TYPE_AUTH_TRUNCATE:
        case ES_EVENT_TYPE_AUTH_LINK:
        case ES_EVENT_TYPE_AUTH_CREATE:
        case ES_EVENT_TYPE_AUTH_EXCHANGEDATA:
        case ES_EVENT_TYPE_AUTH_COPYFILE:
            return true;
        default:
            return false;
    }
}

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Feeds lines to the service, keeping count.
class LinePlayer {
public:
    explicit LinePlayer(SimulatedService& service) : service_(service) {}

    void play(std::string_view line) {
        ++number_;
        if (isBlank(line)) return;
        try {
            service_.post(decodeReplayLine(line));
            ++result_.played;
        } catch (const fnd::DecodingError& error) {
            fail(error.what());
        }
    }

    void tooLong() {
        ++number_;
        fail("longer than " + std::to_string(kMaxReplayLineLength) + " bytes");
    }

    ReplayResult finish() && { return std::move(result_); }

private:
    void fail(const std::string& what) {
        std::string text = "line " + std::to_string(number_) + ": " + what;
        logger().error("Skipping replay %{public}s", text);
        result_.errors.push_back(std::move(text));
    }

    SimulatedService& service_;
    std::size_t number_ = 0;
    ReplayResult result_;
};

}  // namespace

es_message_t decodeReplayLine(std::string_view line) {
    const fnd::Value tree = fnd::parseJSON(line);
    const fnd::Decoder decoder(tree);
    const Reader r(decoder);
    es_message_t message;
    message.event_type = static_cast<es_event_type_t>(r.keyed().decode<std::uint32_t>("event_type"));
    message.action_type = isAuthType(message.event_type) ? ES_ACTION_TYPE_AUTH : ES_ACTION_TYPE_NOTIFY;
    r.number("action_type", message.action_type);
    r.number("version", message.version);
    r.object("time", message.time, readTimespec);
    r.number("mach_time", message.mach_time);
    r.number("deadline", message.deadline);
    readProcess(Reader(r.keyed().nested("process")), message.process);
    const fnd::Value* event = tree.find("event");
    const fnd::Value empty = fnd::Value::object();
    const bool hasEvent = event != nullptr && !event->isNull();
    message.event =
        readEvent(Reader(hasEvent ? decoder.child(*event, "event") : fnd::Decoder(empty)), message.event_type);
    return message;
}

ReplayResult replayLines(std::string_view contents, SimulatedService& service) {
    LinePlayer player(service);
    while (!contents.empty()) {
        const auto end = contents.find('\n');
        const std::string_view line = contents.substr(0, end);
        if (line.size() > kMaxReplayLineLength) {
            player.tooLong();
        } else {
            player.play(line);
        }
        if (end == std::string_view::npos) break;
        contents.remove_prefix(end + 1);
    }
    return std::move(player).finish();
}

ReplayResult replayFile(const std::string& path, SimulatedService& service) {
    // Non-blocking, so that a FIFO at the path cannot stall the reader; only regular files are read.
    fnd::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        throw std::runtime_error("Unable to open the replay file " + path + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw std::runtime_error("The replay file " + path + " is not a regular file");
    }
    LinePlayer player(service);
    std::string pending;    // the start of the current line
    bool skipping = false;  // the current line is too long: read on to its end
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("Unable to read the replay file " + path + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto end = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, end);
            if (!skipping) {
                if (pending.size() + piece.size() > kMaxReplayLineLength) {
                    skipping = true;
                    pending.clear();
                } else {
                    pending.append(piece);
                }
            }
            if (end == std::string_view::npos) break;
            if (skipping) {
                player.tooLong();
            } else {
                player.play(pending);
            }
            pending.clear();
            skipping = false;
            chunk.remove_prefix(end + 1);
        }
    }
    if (skipping) {
        player.tooLong();
    } else if (!pending.empty()) {
        player.play(pending);
    }
    return std::move(player).finish();
}

}  // namespace tarvelon::platform::endpoint_security
