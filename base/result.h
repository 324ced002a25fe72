// Error values and Result<T>, the way failures cross module edges.
//
// An Error carries a fixed text and a code that says what kind of failure it
// is. Network failures keep the errno of the system call that failed, and a
// wrapped error keeps its inner error, so callers can tell "the peer went
// away" from a real fault by looking exactly one level deep.
// Thread-safety: values; copy freely.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velkor {

enum class ErrorCode {
  kOther,
  kEndOfStream,    // the normal end of a stream, unwrapped
  kUnexpectedEof,  // a stream ended in the middle of a message
  kNetOp,          // a failed operation on a network connection; sys_errno is its direct cause
  kCanceled,
  kTimeout,
  kMalformed,  // input that does not follow the protocol
  kTooLarge,   // input beyond a size limit
  kTls,
  kWrapped,  // text prefix around `cause`
};

struct Error {
  ErrorCode code = ErrorCode::kOther;
  std::string text;
  int sys_errno = 0;
  std::shared_ptr<const Error> cause;

  static Error Msg(std::string text) { return Error{ErrorCode::kOther, std::move(text), 0, nullptr}; }
  static Error Of(ErrorCode code, std::string text) { return Error{code, std::move(text), 0, nullptr}; }
  static Error EndOfStream() { return Error{ErrorCode::kEndOfStream, "EOF", 0, nullptr}; }
  static Error UnexpectedEof() { return Error{ErrorCode::kUnexpectedEof, "unexpected EOF", 0, nullptr}; }
  // A failed system call `op` on a network connection, e.g. NetOp("write", EPIPE).
  static Error NetOp(const std::string& op, int errnum);
  // A failed system call outside networking (files): "open /x: no such file or directory".
  static Error Sys(const std::string& op, int errnum);
  // "prefix: inner text", keeping inner as the cause.
  static Error Wrap(const std::string& prefix, Error inner);

  bool Is(ErrorCode c) const { return code == c; }
};

// The strerror text of errnum in lower case, as the system reports it.
std::string ErrnoText(int errnum);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT
  static Result Ok() { return Result(); }
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace velkor
