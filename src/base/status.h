// The one failure type below the commands: what failed and its detail (the
// file, the errno of the call). A
// function that can fail returns a Status (or a Result<T>, a value or a
// Status); only the commands turn a failure into the run's error line and
// status. The two exits that cut through every layer, the user's break and
// the simulated power cut, stay exceptions.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace veldrune::base {

class Status {
public:
    // What failed.
    enum class Kind : uint8_t {
        Ok,
        CannotOpen,   // a file could not be opened (detail: the file; errno)
        CannotRead,   // a file could not be read to its end
        Malformed,    // a file's content breaks its format (detail: where and why)
        Unusable,     // a file holds what the tool cannot work with (detail: why)
        NotFound,     // what was looked for is not there (detail: what)
    };

    Status() = default;
    static Status ok() { return Status(); }
    static Status cannotOpen(std::string file, int error) {
        return Status(Kind::CannotOpen, std::move(file), error);
    }
    static Status cannotRead(std::string file, int error = 0) {
        return Status(Kind::CannotRead, std::move(file), error);
    }
    static Status malformed(std::string detail) { return Status(Kind::Malformed, std::move(detail), 0); }
    static Status unusable(std::string detail) { return Status(Kind::Unusable, std::move(detail), 0); }
    static Status notFound(std::string detail) { return Status(Kind::NotFound, std::move(detail), 0); }

    bool isOk() const { return kind_ == Kind::Ok; }
    explicit operator bool() const { return isOk(); }
    Kind kind() const { return kind_; }
    // The file, or what exactly went wrong; empty when nothing more is known.
    const std::string& detail() const { return detail_; }
    int error() const { return error_; }  // errno of the failed call, 0 when none

    // One line for the console: "cannot open fw.hex: No such file or directory".
    std::string text() const {
        switch (kind_) {
            case Kind::Ok: return "ok";
            case Kind::CannotOpen: return "cannot open " + detail_ + reason();
            case Kind::CannotRead: return "cannot read " + detail_ + reason();
            default: return detail_;
        }
    }

private:
    Status(Kind kind, std::string detail, int error) : kind_(kind), detail_(std::move(detail)), error_(error) {}
    std::string reason() const { return error_ != 0 ? std::string(": ") + std::strerror(error_) : std::string(); }

    Kind kind_ = Kind::Ok;
    std::string detail_;
    int error_ = 0;
};

// A value, or the Status of the failure that kept it from being made.
template <class T>
class Result {
public:
    Result(T value) : state_(std::move(value)) {}                 // NOLINT: a value converts
    Result(Status failure) : state_(std::move(failure)) {}        // NOLINT: a failure converts

    bool isOk() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return isOk(); }
    T& value() & { return std::get<T>(state_); }
    const T& value() const& { return std::get<T>(state_); }
    // The value taken from a result that goes: Result<unique_ptr<X>> f(); auto x = f().value();
    T value() && { return std::move(std::get<T>(state_)); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    Status status() const { return isOk() ? Status::ok() : std::get<Status>(state_); }

private:
    std::variant<T, Status> state_;
};

}  // namespace veldrune::base
