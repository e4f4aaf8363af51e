#include "common/reporting/symbol_demangler.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

#include "common/reporting/bugsnag.h"

namespace tarvelon::common {

namespace {

std::string lastLinkerError() {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string("dlerror returned NULL");
}

}  // namespace

SymbolDemangler::SymbolDemangler(const char* symbolName) {
    ::dlerror();  // forget an earlier failure, so the text below is this lookup's
    handle_ = ::dlopen(nullptr, RTLD_NOW);
    if (handle_ == nullptr) throw Error(Errors::dlopen, lastLinkerError());
    sym_ = ::dlsym(handle_, symbolName);
    if (sym_ == nullptr) {
        const std::string text = lastLinkerError();
        ::dlclose(handle_);
        handle_ = nullptr;
        throw Error(Errors::dlsym, text);
    }
    demangleFunc_ = reinterpret_cast<DemangleFunction>(sym_);
}

SymbolDemangler::~SymbolDemangler() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

const SymbolDemangler* SymbolDemangler::shared() { return Bugsnag::shared().demangler(); }

std::optional<std::string> SymbolDemangler::demangle(std::string_view mangledName) const {
    const std::string name(mangledName);  // the runtime reads up to the NUL
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(demangleFunc_(name.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
    if (text == nullptr || status != 0) return std::nullopt;
    return std::string(text.get());
}

const char* SymbolDemangler::caseName(Errors error) {
    switch (error) {
        case Errors::dlopen:
            return "dlopen";
        case Errors::dlsym:
            return "dlsym";
    }
    return "dlsym";
}

}  // namespace tarvelon::common
