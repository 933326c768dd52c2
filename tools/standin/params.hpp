#pragma once
// Reading a method's arguments. JSON-RPC allows them by position (an array) or
// by name (an object); both work for every method, by the parameter list of the
// method's description. A missing argument and a null one are treated alike,
// which is how the proxy pads positional arguments it does not know.
#include "rpc_error.hpp"
#include "store.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::standin {

// The JSON schema type names used in the OpenRPC description; "any" has none.
struct ParamInfo {
    std::string_view name;
    std::string_view type;
    bool required = false;
    std::string_view summary;
};

inline constexpr std::string_view default_namespace = "default";

class Args {
  public:
    // `params` must outlive the Args. Anything but an array, an object or null
    // is rejected by check().
    Args(const boost::json::value& params, std::span<const ParamInfo> described);

    RpcResultOf<void> check() const;

    // The argument, or nullptr when it is missing or null.
    const boost::json::value* at(std::size_t i) const;
    // True when the argument is there, even as null.
    bool present(std::size_t i) const;

    // A namespace name; "default" when missing or null.
    RpcResultOf<std::string> namespace_at(std::size_t i) const;
    RpcResultOf<std::string> string_at(std::size_t i) const;
    // A non-negative integer; `fallback` when missing or null.
    RpcResultOf<std::size_t> count_at(std::size_t i, std::size_t fallback) const;
    // An array of strings, or one string taken as a list of one.
    RpcResultOf<std::vector<std::string>> strings_at(std::size_t i) const;
    // An array whose elements are texts or {"id", "text"} objects.
    RpcResultOf<std::vector<NewDocument>> documents_at(std::size_t i) const;

  private:
    const boost::json::value* raw(std::size_t i) const;
    std::string name(std::size_t i) const;

    const boost::json::value& params_;
    std::span<const ParamInfo> described_;
};

}  // namespace vesk::standin
