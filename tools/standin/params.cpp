/*
 * Reads a call's arguments out of its JSON params, given by position or by name. raw() finds the
 * value for an index, at() makes null count as missing, and the typed getters build on at() to
 * return a converted copy or an invalid-params error that names the parameter. check() has to come
 * first: without it, params such as a bare number would look like a call with no arguments.
 */
#include "params.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cstdint>
#include <utility>

namespace vesk::standin {

Args::Args(const boost::json::value& params, std::span<const ParamInfo> described)
    : params_(params), described_(described) {}

RpcResultOf<void> Args::check() const {
    // Null stands for a call without arguments.
    if (params_.is_array() || params_.is_object() || params_.is_null())
        return {};
    return invalid_params("params must be an array or an object");
}

// Index 1 of search is the second element of an array, or the member "k" of an object. An index
// past the end, an unknown name and null params give nullptr alike.
const boost::json::value* Args::raw(std::size_t i) const {
    if (const auto* array = params_.if_array()) {
        return i < array->size() ? &(*array)[i] : nullptr;
    }
    if (const auto* object = params_.if_object(); object != nullptr && i < described_.size()) {
        return object->if_contains(described_[i].name);
    }
    return nullptr;
}

std::string Args::name(std::size_t i) const {
    return i < described_.size() ? "`" + std::string(described_[i].name) + "`" : "argument";
}

const boost::json::value* Args::at(std::size_t i) const {
    const boost::json::value* v = raw(i);
    return (v == nullptr || v->is_null()) ? nullptr : v;
}

bool Args::present(std::size_t i) const {
    return raw(i) != nullptr;
}

// An empty string is returned as it is and does not become the default; a value of another type is
// an error.
RpcResultOf<std::string> Args::namespace_at(std::size_t i) const {
    const boost::json::value* v = at(i);
    if (v == nullptr)
        return std::string(default_namespace);
    if (const auto* s = v->if_string())
        return std::string(*s);
    return invalid_params(name(i) + " must be a string");
}

RpcResultOf<std::string> Args::string_at(std::size_t i) const {
    const boost::json::value* v = at(i);
    if (v == nullptr)
        return invalid_params(name(i) + " is required");
    if (const auto* s = v->if_string())
        return std::string(*s);
    return invalid_params(name(i) + " must be a string");
}

RpcResultOf<std::size_t> Args::count_at(std::size_t i, std::size_t fallback) const {
    const boost::json::value* v = at(i);
    if (v == nullptr)
        return fallback;
    if (const auto* u = v->if_uint64())
        return static_cast<std::size_t>(*u);
    // Boost.JSON parses an integer as signed when it fits and as unsigned above that range, so
    // both kinds are tested. A plain 3 arrives here, -1 is refused, and so is 3.0, which is a
    // double.
    if (const auto* n = v->if_int64(); n != nullptr && *n >= 0) {
        return static_cast<std::size_t>(*n);
    }
    return invalid_params(name(i) + " must be a non-negative integer");
}

RpcResultOf<std::vector<std::string>> Args::strings_at(std::size_t i) const {
    const boost::json::value* v = at(i);
    if (v == nullptr)
        return invalid_params(name(i) + " is required");
    std::vector<std::string> out;
    if (const auto* s = v->if_string()) {
        out.emplace_back(*s);
        return out;
    }
    const auto* array = v->if_array();
    if (array == nullptr)
        return invalid_params(name(i) + " must be an array of strings");
    out.reserve(array->size());
    // One element of the wrong type fails the whole argument, so a handler does not get a partial
    // list.
    for (const auto& element : *array) {
        const auto* s = element.if_string();
        if (s == nullptr)
            return invalid_params(name(i) + " must be an array of strings");
        out.emplace_back(*s);
    }
    return out;
}

// The id stays unset when it is missing or null, and the Store receives the document that way.
// Members other than `text` and `id` are ignored, and one bad element rejects the whole list.
RpcResultOf<std::vector<NewDocument>> Args::documents_at(std::size_t i) const {
    const boost::json::value* v = at(i);
    if (v == nullptr)
        return invalid_params(name(i) + " is required");
    const auto* array = v->if_array();
    if (array == nullptr)
        return invalid_params(name(i) + " must be an array");
    const std::string element_error =
        name(i) + " elements must be strings or objects with a string `text`";
    std::vector<NewDocument> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        if (const auto* s = element.if_string()) {
            out.push_back({std::nullopt, std::string(*s)});
            continue;
        }
        const auto* object = element.if_object();
        if (object == nullptr)
            return invalid_params(element_error);
        const auto* text = object->if_contains("text");
        if (text == nullptr || !text->is_string())
            return invalid_params(element_error);
        NewDocument doc{std::nullopt, std::string(text->get_string())};
        if (const auto* id = object->if_contains("id"); id != nullptr && !id->is_null()) {
            if (!id->is_string())
                return invalid_params(name(i) + " ids must be strings");
            doc.id = std::string(id->get_string());
        }
        out.push_back(std::move(doc));
    }
    return out;
}

}  // namespace vesk::standin
