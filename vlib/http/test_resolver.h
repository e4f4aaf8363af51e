#pragma once

// For tests: a resolver that knows only the names of a table and fails every other name as the
// system's resolver would, so that no test sends a name query off the machine.

#include <map>
#include <string>
#include <vector>

#include "vlib/http/client.h"

namespace tarvelon::vlib::http {

using HostTable = std::map<std::string, std::vector<std::string>>;

inline Resolver hostTable(HostTable table) {
    return [table = std::move(table)](const std::string& host,
                                      const context::Context*) -> gostd::Result<std::vector<std::string>> {
        auto found = table.find(host);
        if (found == table.end())
            return gostd::Unexpected(gostd::Error("lookup " + host + ": no such host", gostd::ErrorKind::dns));
        return found->second;
    };
}

// Installs `hostTable(table)` as the default resolver for the object's lifetime.
class HostTableScope {
public:
    explicit HostTableScope(HostTable table) { SetDefaultResolver(hostTable(std::move(table))); }
    ~HostTableScope() { SetDefaultResolver({}); }
    HostTableScope(const HostTableScope&) = delete;
    HostTableScope& operator=(const HostTableScope&) = delete;

private:
    Resolver previous_;
};

}  // namespace tarvelon::vlib::http
