#pragma once
// The error value of the request path and of start-up: a display text, which is
// the only thing ever shown to a user, a client or a log, and a kind, which is
// what code decides on (never the text).
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace vesk {

enum class ErrorKind : std::uint8_t {
    failed,       // anything that is answered or reported as such
    client_gone,  // the client hung up while its request waited: nobody to answer
    // The upstream's answer is not the one to the request sent (its id
    // differs): answered as a failure, and its connection is not kept.
    foreign_answer,
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::failed;
};

inline Error make_error(std::string text, ErrorKind kind = ErrorKind::failed) {
    return Error{std::move(text), kind};
}

// boost::system::result::value() on an error throws through this; code on the
// request path checks has_value() first and never gets here.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.text);
}

// boost::system::result<T, Error>, plus an implicit conversion from a value.
// Error is an aggregate of one string, so in C++20 it is constructible from
// anything a string is; boost::system::result then refuses to take such a
// value implicitly (it could be either side). Here a T is always the value and
// only an Error is the error.
template <class T = void>
class Result : public boost::system::result<T, Error> {
    using Base = boost::system::result<T, Error>;

  public:
    using Base::Base;
    Result(const Base& b) : Base(b) {}
    Result(Base&& b) : Base(std::move(b)) {}
    Result(Error e) : Base(boost::system::in_place_error, std::move(e)) {}

    template <class A, class U = T,
              typename std::enable_if_t<!std::is_void_v<U> && std::is_convertible_v<A, U> &&
                                            !std::is_same_v<std::decay_t<A>, Error> &&
                                            !std::is_base_of_v<Base, std::decay_t<A>>,
                                        int> = 0>
    Result(A&& a) : Base(boost::system::in_place_value, std::forward<A>(a)) {}
};

}  // namespace vesk
