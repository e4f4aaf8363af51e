// sysext-call: calls one method of the daemon's SysextService by hand or from tests.
//
//   sysext-call [--socket PATH] METHOD [REQUEST]
//   sysext-call [--socket PATH] METHOD --hex BYTES
//
// METHOD is a method name of the service, or a path beginning with "/" sent as given. REQUEST is
// the request in protobuf text format (none: the empty message); --hex sends the bytes it names
// instead, undecoded, which is the only form for a path outside the service. On OK the reply is
// printed in text format (a reply on a path outside the service as hex) and the exit status is 0; a
// non-OK status prints "status <code>: <message>" on standard error and exits 1; a usage error
// exits 64.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/sysext_test_service.h"

namespace {

namespace pb = google::protobuf;
using tarvelon::testing::sysext_v1::CheckSysextStatusRequest;

constexpr int kUsageError = 64;

struct UsageError {
    std::string message;
};

struct Arguments {
    std::string socketPath;
    std::string method;
    std::optional<std::string> textRequest;
    std::optional<std::string> hexRequest;
};

[[noreturn]] void usage(const std::string& message) { throw UsageError{message}; }

Arguments parseArguments(int argc, char** argv) {
    Arguments arguments;
    std::optional<std::string> socketPath;
    std::vector<std::string> positional;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--socket" || argument == "--hex") {
            if (index + 1 >= argc) usage(std::string(argument) + " needs a value");
            std::optional<std::string>& slot = argument == "--socket" ? socketPath : arguments.hexRequest;
            if (slot) usage(std::string(argument) + " given twice");
            slot = argv[++index];
        } else if (argument.size() > 1 && argument.starts_with("-")) {
            usage("unknown option " + std::string(argument));
        } else {
            positional.emplace_back(argument);
        }
    }
    if (positional.empty()) usage("no method given");
    if (positional.size() > 2) usage("too many arguments");
    arguments.method = positional[0];
    if (positional.size() == 2) arguments.textRequest = positional[1];
    if (arguments.textRequest && arguments.hexRequest) usage("give a text request or --hex, not both");
    arguments.socketPath = socketPath ? *socketPath : tarvelon::testing::daemonSocketPath();
    return arguments;
}

std::string decodeHex(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) usage("--hex needs an even number of hex digits");
    std::string bytes;
    for (std::size_t index = 0; index < hex.size(); index += 2) {
        const int high = digit(hex[index]);
        const int low = digit(hex[index + 1]);
        if (high < 0 || low < 0) usage("--hex takes only hex digits");
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

std::string encodeHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0xf]);
    }
    return hex;
}

// Collects the text parser's complaints into one line for the usage message.
class ParseErrors final : public pb::io::ErrorCollector {
public:
    void AddError(int line, int column, const std::string& message) override {
        if (!text.empty()) text += "; ";
        text += std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message;
    }
    std::string text;
};

int run(int argc, char** argv) {
    const Arguments arguments = parseArguments(argc, argv);

    const pb::ServiceDescriptor* service =
        CheckSysextStatusRequest::descriptor()->file()->FindServiceByName("SysextService");
    const pb::MethodDescriptor* method = nullptr;
    std::string path;
    if (arguments.method.starts_with("/")) {
        path = arguments.method;
        const std::string prefix = "/" + service->full_name() + "/";
        if (path.starts_with(prefix)) method = service->FindMethodByName(path.substr(prefix.size()));
    } else {
        method = service->FindMethodByName(arguments.method);
        if (method == nullptr) usage("no method " + arguments.method + " in " + service->full_name());
        path = tarvelon::testing::sysextMethodPath(arguments.method);
    }

    pb::DynamicMessageFactory factory;
    std::string request;
    if (arguments.hexRequest) {
        request = decodeHex(*arguments.hexRequest);
    } else if (method == nullptr) {
        usage("a path outside the service takes its request as --hex BYTES");
    } else if (arguments.textRequest) {
        std::unique_ptr<pb::Message> message(factory.GetPrototype(method->input_type())->New());
        ParseErrors errors;
        pb::TextFormat::Parser parser;
        parser.RecordErrorsTo(&errors);
        if (!parser.ParseFromString(*arguments.textRequest, message.get())) {
            usage("invalid " + method->input_type()->name() + ": " + errors.text);
        }
        request = message->SerializeAsString();
    }

    const tarvelon::testing::RawCallResult result =
        tarvelon::testing::rawUnaryCall(tarvelon::testing::unixChannel(arguments.socketPath), path, request);
    if (!result.status.ok()) {
        std::cerr << "status " << static_cast<int>(result.status.error_code()) << ": " << result.status.error_message()
                  << "\n";
        return 1;
    }
    if (method == nullptr) {
        std::cout << encodeHex(result.reply) << "\n";
        return 0;
    }
    std::unique_ptr<pb::Message> reply(factory.GetPrototype(method->output_type())->New());
    if (!reply->ParseFromString(result.reply)) {
        std::cerr << "reply does not decode as " << method->output_type()->full_name() << ": "
                  << encodeHex(result.reply) << "\n";
        return 1;
    }
    std::string text;
    pb::TextFormat::PrintToString(*reply, &text);
    std::cout << text;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << "sysext-call: " << error.message << "\n"
                  << "usage: sysext-call [--socket PATH] METHOD [REQUEST | --hex BYTES]\n";
        return kUsageError;
    }
}
