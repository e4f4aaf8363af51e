#pragma once

#include <stdexcept>
#include <string>

namespace tarvelon::app {

// Ends the command with this exit status and prints nothing (a child's status passed on).
class ExitStatusError : public std::runtime_error {
public:
    explicit ExitStatusError(int status)
        : std::runtime_error("exit status " + std::to_string(status)), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// An error with a text meant for people; the error exit prints it in place of `what()`.
class LocalizedError {
public:
    virtual ~LocalizedError() = default;
    virtual std::string localizedDescription() const = 0;
};

// The body of a command that this build does not carry yet: the error exit.
class NotAvailableError : public std::runtime_error, public LocalizedError {
public:
    explicit NotAvailableError(const std::string& command)
        : std::runtime_error("The command \"" + command + "\" is not available in this build.") {}
    std::string localizedDescription() const override { return what(); }
};

}  // namespace tarvelon::app
