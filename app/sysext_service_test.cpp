// The shared schema on the wire and grpc++'s dispatch of its eleven methods, against a recording
// service on the daemon socket under a temporary root.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/sysext_test_service.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace pb = google::protobuf;
namespace v1 = ::tarvelon::agent::darwin::v1;
using namespace std::string_literals;
using testing::rawUnaryCall;
using testing::sysextMethodPath;

const pb::ServiceDescriptor& serviceDescriptor() {
    return *v1::CheckSysextStatusRequest::descriptor()->file()->FindServiceByName("SysextService");
}

TEST(SysextServiceSchema, RegistersUnderItsRelativePathWithElevenMethodsInOrder) {
    const pb::ServiceDescriptor& service = serviceDescriptor();
    EXPECT_EQ(service.file()->name(), "tarvelon/agent/darwin/v1/sysext_service.proto");
    EXPECT_EQ(service.full_name(), "tarvelon.agent.darwin.v1.SysextService");
    ASSERT_EQ(service.method_count(), 11);
    for (int index = 0; index < service.method_count(); ++index) {
        const pb::MethodDescriptor& method = *service.method(index);
        EXPECT_EQ(method.name(), testing::sysextMethodNames()[index]);
        EXPECT_EQ(method.input_type()->name(), method.name() + "Request");
        EXPECT_EQ(method.output_type()->name(), method.name() + "Response");
        EXPECT_FALSE(method.client_streaming() || method.server_streaming()) << method.name();
    }
}

TEST(SysextServiceWire, DefaultMessagesAreZeroBytesAndZeroBytesAreEmptyMessages) {
    pb::DynamicMessageFactory factory;
    for (int index = 0; index < serviceDescriptor().method_count(); ++index) {
        const pb::MethodDescriptor& method = *serviceDescriptor().method(index);
        for (const pb::Descriptor* type : {method.input_type(), method.output_type()}) {
            std::unique_ptr<pb::Message> message(factory.GetPrototype(type)->New());
            EXPECT_EQ(message->SerializeAsString(), "") << type->name();
            ASSERT_TRUE(message->ParseFromString("")) << type->name();
            EXPECT_EQ(message->ByteSizeLong(), 0u) << type->name();
        }
    }
    v1::InstallSysextRequest plainDefaults;
    plainDefaults.set_bundle_id("");
    plainDefaults.set_preauthorize_network_filter(false);
    EXPECT_EQ(plainDefaults.SerializeAsString(), "");
}

TEST(SysextServiceWire, PresenceOfOptionalAndMessageFieldsSurvivesTheWire) {
    v1::CheckSysextStatusResponse status;
    status.set_version("");
    status.set_error("");
    EXPECT_EQ(status.SerializeAsString(), "\x2a\x00\x3a\x00"s);
    v1::CheckSysextStatusResponse decoded;
    ASSERT_TRUE(decoded.ParseFromString(status.SerializeAsString()));
    EXPECT_TRUE(decoded.has_version() && decoded.has_error());
    EXPECT_FALSE(decoded.has_host_isolation_status());

    ASSERT_TRUE(decoded.ParseFromString(""));
    EXPECT_FALSE(decoded.has_version() || decoded.has_error());

    v1::IsolateHostResponse isolation;
    isolation.mutable_host_isolation_status();
    EXPECT_EQ(isolation.SerializeAsString(), "\x0a\x00"s);

    v1::UnmountVolumeResponse unmount;
    unmount.set_remediation_results("");
    EXPECT_EQ(unmount.SerializeAsString(), "\x12\x00"s);
}

TEST(SysextServiceWire, UnknownEnumerationNumbersAndFieldsAreKept) {
    v1::CheckSysextStatusResponse status;
    ASSERT_TRUE(status.ParseFromString("\x10\x07"s));
    EXPECT_EQ(static_cast<int>(status.status()), 7);
    EXPECT_EQ(status.SerializeAsString(), "\x10\x07"s);

    // Field 2 of HostIsolationStatus is not in the schema: kept, and written after the known ones.
    v1::HostIsolationStatus isolation;
    ASSERT_TRUE(isolation.ParseFromString("\x08\x02\x10\x05\x1a\x02[]"s));
    EXPECT_EQ(isolation.host_isolation_activation_status(), v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED);
    EXPECT_EQ(isolation.rules(), "[]");
    const pb::UnknownFieldSet& unknown = isolation.GetReflection()->GetUnknownFields(isolation);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 2);
    EXPECT_EQ(unknown.field(0).varint(), 5u);
    EXPECT_EQ(isolation.SerializeAsString(), "\x08\x02\x1a\x02[]\x10\x05"s);
}

TEST(SysextServiceWire, RepeatedPathsKeepTheirOrder) {
    v1::EnableEDRRequest request;
    EXPECT_EQ(request.SerializeAsString(), "");
    for (const char* path : {"/b", "/a", "/c"}) request.add_edr_tags_path(path);
    EXPECT_EQ(request.SerializeAsString(), "\x12\x02/b\x12\x02/a\x12\x02/c"s);
    v1::EnableEDRRequest decoded;
    ASSERT_TRUE(decoded.ParseFromString(request.SerializeAsString()));
    EXPECT_EQ(std::vector<std::string>(decoded.edr_tags_path().begin(), decoded.edr_tags_path().end()),
              (std::vector<std::string>{"/b", "/a", "/c"}));
}

class SysextServiceCalls : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::RecordingSysextService service;
    testing::GrpcTestServer server{service};
    std::shared_ptr<grpc::Channel> channel = server.channel();
    v1::SysextService::Stub stub{channel};

    std::vector<std::string> recordedMethods() const {
        std::vector<std::string> methods;
        for (const auto& call : service.calls()) methods.push_back(call.method);
        return methods;
    }
};

TEST_F(SysextServiceCalls, TheSocketPathWithItsSpaceIsTheSameOnBothEnds) {
    const std::string expected = root("/Library/Application Support/Tarvelon/TarvelonAgent/daemon.sock");
    EXPECT_EQ(server.socketPath(), expected);
    struct stat status {};
    ASSERT_EQ(::lstat(expected.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));

    grpc::ClientContext context;
    v1::CheckSysextStatusResponse reply;
    EXPECT_TRUE(stub.CheckSysextStatus(&context, {}, &reply).ok());
}

TEST_F(SysextServiceCalls, EachPathReachesItsOwnHandlerWhileAllAreInFlight) {
    pb::DynamicMessageFactory factory;
    for (const std::string& method : testing::sysextMethodNames()) {
        const pb::Descriptor* type = serviceDescriptor().FindMethodByName(method)->output_type();
        std::unique_ptr<pb::Message> reply(factory.GetPrototype(type)->New());
        reply->GetReflection()->SetString(reply.get(), type->FindFieldByName("error"), method);
        service.setReply(method, *reply);
    }
    service.hold();
    std::vector<std::future<testing::RawCallResult>> calls;
    for (const std::string& method : testing::sysextMethodNames()) {
        calls.push_back(std::async(std::launch::async,
                                   [&, path = sysextMethodPath(method)] { return rawUnaryCall(channel, path, ""); }));
    }
    ASSERT_TRUE(service.waitForCalls(11));
    const std::vector<std::string> methods = recordedMethods();
    EXPECT_EQ(std::set<std::string>(methods.begin(), methods.end()),
              std::set<std::string>(testing::sysextMethodNames().begin(), testing::sysextMethodNames().end()));
    service.release();

    for (std::size_t index = 0; index < calls.size(); ++index) {
        const std::string& method = testing::sysextMethodNames()[index];
        const testing::RawCallResult result = calls[index].get();
        ASSERT_TRUE(result.status.ok()) << method << ": " << result.status.error_message();
        const pb::Descriptor* type = serviceDescriptor().FindMethodByName(method)->output_type();
        std::unique_ptr<pb::Message> reply(factory.GetPrototype(type)->New());
        ASSERT_TRUE(reply->ParseFromString(result.reply));
        EXPECT_EQ(reply->GetReflection()->GetString(*reply, type->FindFieldByName("error")), method);
    }
    EXPECT_EQ(service.calls().size(), 11u);
}

TEST_F(SysextServiceCalls, NamesOutsideTheTableAreUnimplemented) {
    for (const std::string path : {
             "/tarvelon.agent.darwin.v1.SysextService/checkSysextStatus",
             "/tarvelon.agent.darwin.v1.SysextService/ISOLATEHOST",
             "/tarvelon.agent.darwin.v1.SysextService/Unknown",
             "/tarvelon.agent.darwin.v1.SysextService/",
             "/tarvelon.agent.darwin.v1.sysextservice/CheckSysextStatus",
             "/tarvelon.agent.darwin.v2.SysextService/CheckSysextStatus",
         }) {
        const testing::RawCallResult result = rawUnaryCall(channel, path, "");
        EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    }
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(SysextServiceCalls, UndecodableOrOversizedRequestsFailBeforeTheHandler) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"IsolateHost", "\x0a\x0a[]"s},          // field longer than the message
        {"IsolateHost", "\x80"s},                // a tag cut short
        {"IsolateHost", "\x0f"s},                // wire type 7 does not exist
        {"ReleaseHost", "\x00\x00"s},            // field number 0
        {"UnmountVolume", "\x0a\x02\xc3\x28"s},  // a string that is not UTF-8
        {"IsolateHost", "\x0a\x85\x80\x80\x02" + std::string(4 * 1024 * 1024 + 5, 'x')},  // over 4 MiB
    };
    for (const auto& [method, bytes] : cases) {
        const testing::RawCallResult result = rawUnaryCall(channel, sysextMethodPath(method), bytes);
        EXPECT_FALSE(result.status.ok()) << method << " " << bytes.size();
    }
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(SysextServiceCalls, UnknownFieldsAndNumbersAndArbitraryRulesTravelUnchanged) {
    // A request with a field the schema lacks and rules that are not JSON reaches the handler as sent.
    const std::string request = "\x0a\x05[{\xff}\x00\x48\x01"s;
    ASSERT_TRUE(rawUnaryCall(channel, sysextMethodPath("IsolateHost"), request).status.ok());
    ASSERT_EQ(service.calls().size(), 1u);
    EXPECT_EQ(service.calls()[0].request, request);

    v1::CheckSysextStatusResponse status;
    ASSERT_TRUE(status.ParseFromString("\x10\x07\x1a\x05\x1a\x03not\x2a\x00\x3a\x00"s));
    service.setReply("CheckSysextStatus", status);
    grpc::ClientContext context;
    v1::CheckSysextStatusResponse reply;
    ASSERT_TRUE(stub.CheckSysextStatus(&context, {}, &reply).ok());
    EXPECT_EQ(static_cast<int>(reply.status()), 7);
    EXPECT_EQ(reply.host_isolation_status().rules(), "not");
    EXPECT_TRUE(reply.has_version() && reply.version().empty());
    EXPECT_TRUE(reply.has_error() && reply.error().empty());
    EXPECT_EQ(reply.SerializeAsString(), status.SerializeAsString());
    EXPECT_EQ(service.calls()[1].request, "");
}

TEST_F(SysextServiceCalls, ADefaultCallHasNoDeadlineAndWaitsForAHeldHandler) {
    service.hold();
    v1::InstallSysextRequest request;
    request.set_preauthorize_network_filter(true);
    auto call = std::async(std::launch::async, [&] {
        grpc::ClientContext context;
        v1::InstallSysextResponse reply;
        const grpc::Status status = stub.InstallSysext(&context, request, &reply);
        return std::pair(status, reply);
    });
    ASSERT_TRUE(service.waitForCalls(1));
    // Holding the handler is the point here: the caller must still be waiting afterwards.
    EXPECT_EQ(call.wait_for(std::chrono::seconds(3)), std::future_status::timeout);
    v1::InstallSysextResponse reply;
    reply.set_status(v1::SYSEXT_STATUS_INSTALLED);
    service.setReply("InstallSysext", reply);
    service.release();

    const auto [status, received] = call.get();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(received.status(), v1::SYSEXT_STATUS_INSTALLED);
    ASSERT_EQ(service.calls().size(), 1u);
    EXPECT_FALSE(service.calls()[0].hasDeadline);
    EXPECT_EQ(service.calls()[0].request, request.SerializeAsString());
}

}  // namespace
}  // namespace tarvelon::app
