#pragma once
// Reads the members of a JSON-RPC params object the way the stand-in manager
// checks them: required and optional members, their types, and the first
// problem found, named by its path from `params` ("missing field `params.name`").
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::procman {

// Reads members of one params object; the first problem is kept.
class Params {
  public:
    Params(const boost::json::value& v, std::string path) : path_(std::move(path)) {
        object_ = v.if_object();
        if (object_ == nullptr)
            problem_ = "`" + path_ + "` must be an object";
    }

    std::string text(std::string_view key) {
        const boost::json::value* v = get(key, true);
        if (v == nullptr)
            return {};
        if (!v->is_string()) {
            mistyped(key, "a string");
            return {};
        }
        return std::string(v->get_string());
    }
    std::optional<std::string> optional_text(std::string_view key) {
        const boost::json::value* v = get(key, false);
        if (v == nullptr)
            return std::nullopt;
        if (!v->is_string()) {
            mistyped(key, "a string");
            return std::nullopt;
        }
        return std::string(v->get_string());
    }
    std::optional<std::int64_t> optional_int(std::string_view key) {
        const boost::json::value* v = get(key, false);
        if (v == nullptr)
            return std::nullopt;
        if (!v->is_int64()) {
            mistyped(key, "an integer");
            return std::nullopt;
        }
        return v->get_int64();
    }
    std::vector<std::string> optional_texts(std::string_view key) {
        std::vector<std::string> out;
        const boost::json::value* v = get(key, false);
        if (v == nullptr)
            return out;
        const boost::json::array* a = v->if_array();
        for (std::size_t i = 0; a != nullptr && i < a->size(); ++i) {
            if (!(*a)[i].is_string())
                a = nullptr;
        }
        if (a == nullptr) {
            mistyped(key, "a list of strings");
            return out;
        }
        for (const boost::json::value& item : *a)
            out.emplace_back(item.get_string());
        return out;
    }
    // An object member of strings (an environment); empty when it is absent.
    std::map<std::string, std::string> optional_text_map(std::string_view key) {
        std::map<std::string, std::string> out;
        const boost::json::value* v = get(key, false);
        if (v == nullptr)
            return out;
        const boost::json::object* o = v->if_object();
        for (auto it = o != nullptr ? o->begin() : nullptr; o != nullptr && it != o->end(); ++it) {
            if (!it->value().is_string())
                o = nullptr;
        }
        if (o == nullptr) {
            mistyped(key, "an object of strings");
            return out;
        }
        for (const auto& member : *o)
            out[std::string(member.key())] = std::string(member.value().get_string());
        return out;
    }
    // The elements of an array member; empty when it is absent.
    std::vector<const boost::json::value*> optional_list(std::string_view key) {
        std::vector<const boost::json::value*> out;
        const boost::json::value* v = get(key, false);
        if (v == nullptr)
            return out;
        const boost::json::array* a = v->if_array();
        if (a == nullptr) {
            mistyped(key, "a list");
            return out;
        }
        for (const boost::json::value& item : *a)
            out.push_back(&item);
        return out;
    }
    // Reads an element of a list as an object of its own, sharing the problem.
    Params element(const boost::json::value& v, std::string_view key, std::size_t index) {
        return Params(v, path_ + "." + std::string(key) + "[" + std::to_string(index) + "]");
    }
    void adopt(const Params& inner) { fail(inner.problem_); }
    // An object member that may be absent (then read as empty).
    Params optional_nested(std::string_view key) {
        const boost::json::value* v = get(key, false);
        static const boost::json::value empty_object = boost::json::object();
        return Params(v != nullptr ? *v : empty_object, path_ + "." + std::string(key));
    }
    Params nested(std::string_view key) {
        const boost::json::value* v = get(key, true);
        static const boost::json::value empty_object = boost::json::object();
        Params inner(v != nullptr ? *v : empty_object, path_ + "." + std::string(key));
        if (v == nullptr)
            inner.problem_ = problem_;
        return inner;
    }

    void fail(std::string problem) {
        if (problem_.empty() && !problem.empty())
            problem_ = std::move(problem);
    }
    const std::string& problem() const { return problem_; }

  private:
    // The member, or nullptr when it is absent or null (a problem if required).
    const boost::json::value* get(std::string_view key, bool required) {
        if (object_ == nullptr)
            return nullptr;
        const boost::json::value* v = object_->if_contains(key);
        if (v != nullptr && !v->is_null())
            return v;
        if (required)
            fail("missing field `" + path_ + "." + std::string(key) + "`");
        return nullptr;
    }
    void mistyped(std::string_view key, std::string_view expected) {
        fail("`" + path_ + "." + std::string(key) + "` must be " + std::string(expected));
    }

    const boost::json::object* object_ = nullptr;
    std::string path_;
    std::string problem_;
};

}  // namespace vesk::procman
