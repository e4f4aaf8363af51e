# Every third-party library the tree uses, found once so that modules only name imported targets.
# All of them come from Debian 12 packages installed by scripts/install-deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(zstd REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(tomlplusplus REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 QUIET)
find_package(tl-expected REQUIRED)

# Debian's CMake configuration of libzip is broken; pkg-config works.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBPLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)

include(GoogleTest)

if(TARGET zstd::libzstd_shared)
  set(TARVELON_ZSTD zstd::libzstd_shared)
else()
  set(TARVELON_ZSTD zstd::libzstd_static)
endif()

# gRPC and Protocol Buffers: the libraries, protoc and the C++ plug-in. Debian's gRPC CMake package
# names its targets gRPC::...; where it is missing, pkg-config's grpc++ and the plug-in on PATH serve.
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG QUIET)
if(gRPC_FOUND)
  set(TARVELON_GRPCPP gRPC::grpc++)
  set(TARVELON_GRPC_CPP_PLUGIN $<TARGET_FILE:gRPC::grpc_cpp_plugin>)
else()
  pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
  find_program(TARVELON_GRPC_CPP_PLUGIN_PATH grpc_cpp_plugin REQUIRED)
  set(TARVELON_GRPCPP PkgConfig::GRPCPP)
  set(TARVELON_GRPC_CPP_PLUGIN ${TARVELON_GRPC_CPP_PLUGIN_PATH})
endif()

# Text recognition of disk-image background pictures (platform/vision).
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract)
pkg_check_modules(LEPTONICA REQUIRED IMPORTED_TARGET lept)
