#include "platform/gostd/multi_error.h"

namespace tarvelon::platform::gostd {

std::optional<Error> errorList(std::vector<Error> errors) {
    if (errors.empty()) return std::nullopt;
    std::string text;
    if (errors.size() == 1) {
        text = "1 error occurred:\n\t* " + errors.front().text() + "\n\n";
    } else {
        text = std::to_string(errors.size()) + " errors occurred:\n\t";
        for (std::size_t i = 0; i < errors.size(); ++i) {
            if (i > 0) text += "\n\t";
            text += "* " + errors[i].text();
        }
        text += "\n\n";
    }
    return Error(std::move(text), ErrorKind::other, std::move(errors));
}

std::optional<Error> joinErrors(std::vector<Error> errors) {
    if (errors.empty()) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i > 0) text += '\n';
        text += errors[i].text();
    }
    return Error(std::move(text), ErrorKind::other, std::move(errors));
}

Error prefixedErrors(std::string prefix, std::vector<Error> errors) {
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i > 0) prefix += "; ";
        prefix += errors[i].text();
    }
    return Error(std::move(prefix), ErrorKind::other, std::move(errors));
}

}  // namespace tarvelon::platform::gostd
