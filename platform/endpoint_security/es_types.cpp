#include "platform/endpoint_security/es_types.h"

namespace tarvelon::platform::endpoint_security {

std::optional<std::string_view> es_string_token_t::untilNul() const {
    if (!data) return std::nullopt;
    const std::string_view bytes(*data);
    return bytes.substr(0, bytes.find('\0'));
}

namespace {
const es_string_token_t kNullToken;
}  // namespace

std::uint32_t es_exec_arg_count(const es_event_exec_t& event) { return static_cast<std::uint32_t>(event.args.size()); }

const es_string_token_t& es_exec_arg(const es_event_exec_t& event, std::uint32_t index) {
    return index < event.args.size() ? event.args[index] : kNullToken;
}

std::uint32_t es_exec_env_count(const es_event_exec_t& event) { return static_cast<std::uint32_t>(event.env.size()); }

const es_string_token_t& es_exec_env(const es_event_exec_t& event, std::uint32_t index) {
    return index < event.env.size() ? event.env[index] : kNullToken;
}

namespace {

struct Collector {
    std::vector<std::string> paths;

    void file(const es_file_t& f) {
        if (const auto path = f.path.untilNul()) paths.emplace_back(*path);
    }
    void joined(const es_file_t& dir, const es_string_token_t& name) {
        const auto path = dir.path.untilNul();
        if (!path) return;
        paths.push_back(std::string(*path) + "/" + std::string(name.untilNul().value_or("")));
    }

    void operator()(const std::monostate&) {}
    void operator()(const es_event_exec_t& e) { file(e.target.executable); }
    void operator()(const es_event_fork_t&) {}
    void operator()(const es_event_exit_t&) {}
    void operator()(const es_event_create_t& e) {
        if (e.destination_type == ES_DESTINATION_TYPE_NEW_PATH) {
            joined(e.destination.new_path.dir, e.destination.new_path.filename);
        } else {
            file(e.destination.existing_file);
        }
    }
    void operator()(const es_event_mount_t&) {}
    void operator()(const es_event_setextattr_t& e) { file(e.target); }
    void operator()(const es_event_deleteextattr_t& e) { file(e.target); }
    void operator()(const es_event_pty_grant_t&) {}
    void operator()(const es_event_xp_malware_detected_t&) {}
    void operator()(const es_event_xp_malware_remediated_t&) {}
    void operator()(const es_event_openssh_login_t&) {}
    void operator()(const es_event_login_login_t&) {}
    void operator()(const es_event_btm_launch_item_add_t&) {}
    void operator()(const es_event_btm_launch_item_remove_t&) {}
    void operator()(const es_event_gatekeeper_user_override_t&) {}
    void operator()(const es_event_open_t& e) { file(e.file); }
    void operator()(const es_event_unlink_t& e) { file(e.target); }
    void operator()(const es_event_rename_t& e) {
        file(e.source);
        if (e.destination_type == ES_DESTINATION_TYPE_NEW_PATH) {
            joined(e.destination.new_path.dir, e.destination.new_path.filename);
        } else {
            file(e.destination.existing_file);
        }
    }
    void operator()(const es_event_truncate_t& e) { file(e.target); }
    void operator()(const es_event_link_t& e) {
        file(e.source);
        joined(e.target_dir, e.target_filename);
    }
    void operator()(const es_event_exchangedata_t& e) {
        file(e.file1);
        file(e.file2);
    }
    void operator()(const es_event_copyfile_t& e) {
        file(e.source);
        if (e.target_file) {
            file(*e.target_file);
        } else {
            joined(e.target_dir, e.target_name);
        }
    }
};

}  // namespace

std::vector<std::string> targetPaths(const es_message_t& message) {
    Collector collector;
    std::visit(collector, message.event);
    return std::move(collector.paths);
}

}  // namespace tarvelon::platform::endpoint_security
