#pragma once

// A loopback DNS server for tests: answers A queries for chosen names over UDP on an ephemeral port
// of a loopback address (127.0.0.1 unless named), NXDOMAIN for other names, and an empty answer for other record types
// of a known name. A silent stub receives queries and never answers. It serves from construction until it is destroyed.

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace tarvelon::testing {

class DnsStub {
public:
    // `names`: lower-case host name -> dotted IPv4 address.
    explicit DnsStub(std::map<std::string, std::string> names, bool silent = false, std::string host = "127.0.0.1");
    ~DnsStub();
    DnsStub(const DnsStub&) = delete;
    DnsStub& operator=(const DnsStub&) = delete;

    int port() const { return port_; }
    // "<host>:<port>": the resolver setting that points at this stub.
    std::string address() const;
    // Queries received so far.
    int queries() const { return queries_; }

private:
    void run();

    std::map<std::string, std::string> names_;
    bool silent_;
    std::string host_;
    int socket_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    int port_ = 0;
    std::atomic<int> queries_{0};
    std::thread thread_;
};

}  // namespace tarvelon::testing
