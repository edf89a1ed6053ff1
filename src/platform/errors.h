#pragma once
// The error model of the whole tool.
//
// Every failure is an exception derived from kavo::Exception, the stand-in
// for the run-time's base exception class. Each class reports its own name
// through ClassName(): the front end prints it ("Error: EKavoBadSignature:
// ...") and scripts match on it, so the names are part of the interface and
// are kept exactly as users know them (EKavoBadSignature, EConvertError, ...).
//
// Declare a class with KAVO_EXCEPTION(Name, Base) in the header of the layer
// that raises it.

#include <exception>
#include <string>
#include <utility>

namespace kavo {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

#define KAVO_EXCEPTION(Name, Base)                                      \
  class Name : public Base {                                            \
   public:                                                              \
    using Base::Base;                                                   \
    const char* ClassName() const noexcept override { return #Name; }   \
  }

// Conversions of texts to numbers, dates or other values that do not parse.
KAVO_EXCEPTION(EConvertError, Exception);
// File-system failures (open, create, read, write, rename, remove).
KAVO_EXCEPTION(EInOutError, Exception);
KAVO_EXCEPTION(EFOpenError, EInOutError);
KAVO_EXCEPTION(EFCreateError, EInOutError);
// A caller handed a value the operation cannot accept.
KAVO_EXCEPTION(EArgumentException, Exception);
// A number outside the range its target type can hold ("Range check
// error", the run-time's own text).
KAVO_EXCEPTION(ERangeError, Exception);
// An operation stopped on purpose (a transfer cancelled from its progress
// step); the message says why.
KAVO_EXCEPTION(EAbort, Exception);

// Name of the class of any exception, for messages: our own classes give
// their name, anything else reports as "Exception".
inline const char* ExceptionClassName(const std::exception& e) noexcept {
  if (const auto* k = dynamic_cast<const Exception*>(&e)) return k->ClassName();
  return "Exception";
}

}  // namespace kavo
