#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/typed_error.h"

namespace tarvelon::common {

// Turns the mangled symbol names of call-stack lines into readable names. It has no demangling
// logic of its own: it looks up the language runtime's exported demangler among the images already
// loaded into the process, once, and calls it.
class SymbolDemangler {
public:
    enum class Errors { dlopen, dlsym };
    using Error = platform::foundation::TypedError<Errors>;

    // The C++ runtime's demangler, whose symbols appear in our call-stack lines.
    static constexpr const char* kRuntimeDemanglerName = "__cxa_demangle";

    // Opens the process's own image set and looks up `symbolName` in it. Throws Error whose text is
    // the dynamic linker's last error, or "dlerror returned NULL" when it has none.
    explicit SymbolDemangler(const char* symbolName = kRuntimeDemanglerName);
    ~SymbolDemangler();
    SymbolDemangler(const SymbolDemangler&) = delete;
    SymbolDemangler& operator=(const SymbolDemangler&) = delete;

    // The process-wide demangler, created on first use, or null when its creation failed. A failure
    // is reported once (class demanglerInitialization) and never retried.
    static const SymbolDemangler* shared();

    // The readable name, or none when the runtime cannot read the name. Safe to call concurrently.
    std::optional<std::string> demangle(std::string_view mangledName) const;

    // "dlopen" or "dlsym".
    static const char* caseName(Errors error);

private:
    using DemangleFunction = char* (*)(const char* mangledName, char* buffer, std::size_t* length, int* status);

    void* handle_ = nullptr;
    void* sym_ = nullptr;
    DemangleFunction demangleFunc_ = nullptr;
};

}  // namespace tarvelon::common
