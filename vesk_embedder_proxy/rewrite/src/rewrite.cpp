#include "vesk/proxy/rewrite/rewrite.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace vesk::proxy {
namespace {

namespace json = boost::json;

constexpr char separator = '.';
constexpr std::string_view default_namespace = "default";
constexpr std::string_view namespace_key = "namespace";
constexpr std::string_view name_key = "name";

// Positional namespaces sit at most this far into params; it also bounds the
// null padding a request can cause.
constexpr std::uint8_t max_positional_index = 3;

constexpr auto recursive = ResponseRule::recursive;
constexpr auto member = ResponseRule::member;

// A method without a namespace argument: touching nothing stored, or the
// state all tenants share.
constexpr MethodRule none(std::string_view name, ResponseRule response) {
    return {name, RequestRule::none, 0, response, Reach::nothing};
}
constexpr MethodRule shared(std::string_view name) {
    return {name, RequestRule::none, 0, recursive, Reach::shared};
}
constexpr MethodRule at(std::string_view name, std::uint8_t index, ResponseRule response) {
    return {name, RequestRule::positional, index, response, Reach::tenant};
}
constexpr MethodRule named(std::string_view name) {
    return {name, RequestRule::named, 0, recursive, Reach::tenant};
}

// The closed set of methods whose namespace the proxy knows, as the upstream
// documents them. Any other method is forwarded unchanged (strict mode
// refuses it). Of the methods without a namespace, `info`, `health`, `embed`
// and `rerank` describe the server or compute on what the request carries,
// and `namespace.list` answers only with the tenant's own names; the cache,
// the logs and the corpora are the server's, shared by every tenant.
constexpr std::array<MethodRule, 35> method_list{{
    none("info", recursive),
    none("embed", recursive),
    none("health", recursive),
    none("rerank", recursive),
    at("stats", 0, member),
    at("search", 2, member),
    at("index.add", 1, recursive),
    at("index.get", 1, recursive),
    at("index.delete", 1, recursive),
    at("index.count", 0, member),
    at("index.clear", 0, recursive),
    at("index.delete_db", 0, recursive),
    at("vectors.add", 1, recursive),
    at("vectors.get", 1, recursive),
    at("vectors.delete", 1, recursive),
    at("vectors.search", 2, recursive),
    at("namespace.create", 0, member),
    at("namespace.delete", 0, member),
    at("namespace.stats", 0, member),
    none("namespace.list", ResponseRule::filter),
    at("corpus.load", 1, recursive),
    at("corpus.load_batch", 3, recursive),
    at("corpus.benchmark", 2, recursive),
    shared("corpus.stats"),
    shared("corpus.download"),
    named("kvs.set"),
    named("kvs.get"),
    named("kvs.list"),
    named("kvs.delete"),
    named("kvs.clear"),
    shared("cache.stats"),
    shared("cache.clear"),
    {"logs.get", RequestRule::named_if_present, 0, recursive, Reach::shared},
    shared("logs.clear"),
    shared("logs.stream"),
}};

constexpr bool shorter_then_bytewise(const MethodRule& a, const MethodRule& b) {
    if (a.name.size() != b.name.size())
        return a.name.size() < b.name.size();
    return a.name < b.name;
}

// Sorted by length first, so a lookup only compares names of its own length.
constexpr auto methods = [] {
    auto sorted = method_list;
    std::sort(sorted.begin(), sorted.end(), shorter_then_bytewise);
    return sorted;
}();

constexpr std::size_t max_method_length =
    std::max_element(methods.begin(), methods.end(), shorter_then_bytewise)->name.size();

// bucket_begin[n] is the first entry of length n; entries of length n end at
// bucket_begin[n + 1].
constexpr auto bucket_begin = [] {
    std::array<std::uint8_t, max_method_length + 2> begin{};
    for (std::size_t length = 0; length < begin.size(); ++length) {
        std::size_t i = 0;
        while (i < methods.size() && methods[i].name.size() < length)
            ++i;
        begin[length] = static_cast<std::uint8_t>(i);
    }
    return begin;
}();

constexpr bool table_is_sound() {
    for (std::size_t i = 0; i < methods.size(); ++i) {
        if (i > 0 && methods[i - 1].name == methods[i].name)
            return false;
        if (methods[i].request == RequestRule::positional &&
            methods[i].index > max_positional_index) {
            return false;
        }
        if (methods[i].request != RequestRule::positional && methods[i].index != 0)
            return false;
        // A method with a namespace to prefix reaches the tenant's own; one
        // without never does.
        const bool prefixes = methods[i].request == RequestRule::positional ||
                              methods[i].request == RequestRule::named;
        if (prefixes != (methods[i].reach == Reach::tenant))
            return false;
    }
    return true;
}
static_assert(table_is_sound(), "method names must be unique and positions at most 3");

// Turns `s` into "<id>.<s>": at most one reallocation, then one move of the
// old bytes.
void prefix_in_place(json::string& s, std::string_view id) {
    const std::size_t old_size = s.size();
    const std::size_t added = id.size() + 1;
    s.resize(old_size + added);
    char* data = s.data();
    std::memmove(data + added, data, old_size);
    std::memcpy(data, id.data(), id.size());
    data[id.size()] = separator;
}

// Sets `slot` to the namespaced form of the namespace it names: its own text
// when it is a non-empty string, else the default namespace.
void set_namespaced(json::value& slot, std::string_view id) {
    if (slot.is_string() && !slot.get_string().empty()) {
        prefix_in_place(slot.get_string(), id);
        return;
    }
    json::string& s = slot.emplace_string();
    s.reserve(id.size() + 1 + default_namespace.size());
    s.append(id);
    s.push_back(separator);
    s.append(default_namespace);
}

void strip_prefix(json::string& s, std::string_view prefix) {
    if (std::string_view(s).starts_with(prefix))
        s.erase(0, prefix.size());
}

// "<id>." built once per answer; on the stack unless the identifier is long.
class TenantPrefix {
  public:
    explicit TenantPrefix(std::string_view id) {
        const std::size_t size = id.size() + 1;
        char* data = inline_.data();
        if (size > inline_.size()) {
            heap_.resize(size);
            data = heap_.data();
        }
        std::memcpy(data, id.data(), id.size());
        data[id.size()] = separator;
        view_ = std::string_view(data, size);
    }
    TenantPrefix(const TenantPrefix&) = delete;
    TenantPrefix& operator=(const TenantPrefix&) = delete;

    std::string_view view() const { return view_; }

  private:
    static constexpr std::size_t inline_capacity = 64;
    std::array<char, inline_capacity> inline_;
    std::string heap_;
    std::string_view view_;
};

// Keeps only the entries of a namespace listing that are objects whose `name`
// is a string carrying the tenant prefix, in their order, and strips it. A
// null listing stays null; any other non-array is refused (false), since
// nothing in it could be told apart as the tenant's own.
bool filter_namespace_list(json::value& result, std::string_view prefix) {
    if (result.is_null())
        return true;
    if (!result.is_array())
        return false;
    json::array& entries = result.get_array();
    const auto foreign = [prefix](const json::value& entry) {
        if (!entry.is_object())
            return true;
        const json::value* name = entry.get_object().if_contains(name_key);
        return name == nullptr || !name->is_string() ||
               !std::string_view(name->get_string()).starts_with(prefix);
    };
    // Entries share the array's storage, so moving them forward relocates
    // pointers and copies nothing.
    const auto kept_end = std::remove_if(entries.begin(), entries.end(), foreign);
    entries.erase(kept_end, entries.end());
    for (json::value& entry : entries)
        strip_field(entry, name_key, prefix);
    return true;
}

// One container being walked: an array's remaining elements or an object's
// remaining members (the other range is empty).
struct Frame {
    json::value* next_element = nullptr;
    json::value* end_element = nullptr;
    json::key_value_pair* next_member = nullptr;
    json::key_value_pair* end_member = nullptr;
};

// The walk's stack of open containers: on the machine stack for ordinary
// nesting, spilling to the heap only for deep documents.
class FrameStack {
  public:
    void push(const Frame& frame) {
        if (size_ < inline_frames) {
            inline_[size_] = frame;
        } else {
            spill_.push_back(frame);
        }
        ++size_;
    }
    Frame& top() { return size_ <= inline_frames ? inline_[size_ - 1] : spill_.back(); }
    void pop() {
        if (size_ > inline_frames)
            spill_.pop_back();
        --size_;
    }
    bool empty() const { return size_ == 0; }

  private:
    static constexpr std::size_t inline_frames = 32;
    std::array<Frame, inline_frames> inline_;
    std::vector<Frame> spill_;
    std::size_t size_ = 0;
};

}  // namespace

std::span<const MethodRule> known_methods() {
    return methods;
}

const MethodRule* find_method(std::string_view method) {
    if (method.size() > max_method_length)
        return nullptr;
    const MethodRule* first = methods.data() + bucket_begin[method.size()];
    const MethodRule* last = methods.data() + bucket_begin[method.size() + 1];
    // Within a bucket all names have the method's length, so comparing the
    // names is one memcmp each.
    const MethodRule* found =
        std::lower_bound(first, last, method,
                         [](const MethodRule& rule, std::string_view m) { return rule.name < m; });
    return found != last && found->name == method ? found : nullptr;
}

bool rewrite_request(std::string_view vesk_os_id, std::string_view method,
                     boost::json::value& params) {
    return rewrite_request(vesk_os_id, find_method(method), params);
}

bool rewrite_response(std::string_view vesk_os_id, std::string_view method,
                      boost::json::value& result) {
    return rewrite_response(vesk_os_id, find_method(method), result);
}

bool rewrite_request(std::string_view vesk_os_id, const MethodRule* rule,
                     boost::json::value& params) {
    if (rule == nullptr)
        return false;
    switch (rule->request) {
        case RequestRule::none:
            break;
        case RequestRule::positional:
            prepend_positional(vesk_os_id, params, rule->index);
            break;
        case RequestRule::named:
            prepend_named(vesk_os_id, params);
            break;
        case RequestRule::named_if_present:
            if (params.is_object() && params.get_object().contains(namespace_key)) {
                prepend_named(vesk_os_id, params);
            }
            break;
    }
    return true;
}

bool rewrite_response(std::string_view vesk_os_id, const MethodRule* rule,
                      boost::json::value& result) {
    const TenantPrefix prefix(vesk_os_id);
    switch (rule == nullptr ? ResponseRule::recursive : rule->response) {
        case ResponseRule::member:
            strip_field(result, namespace_key, prefix.view());
            break;
        case ResponseRule::filter:
            return filter_namespace_list(result, prefix.view());
        case ResponseRule::recursive:
            strip_namespace_recursive(result, prefix.view());
            break;
    }
    return true;
}

void prepend_positional(std::string_view vesk_os_id, boost::json::value& params,
                        std::size_t index) {
    json::array& elements = params.is_array() ? params.get_array() : params.emplace_array();
    if (elements.size() <= index)
        elements.resize(index + 1);  // pads with nulls
    set_namespaced(elements[index], vesk_os_id);
}

void prepend_named(std::string_view vesk_os_id, boost::json::value& params) {
    json::object& members = params.is_object() ? params.get_object() : params.emplace_object();
    auto it = members.find(namespace_key);
    if (it == members.end())
        it = members.emplace(namespace_key, nullptr).first;
    set_namespaced(it->value(), vesk_os_id);
}

void strip_field(boost::json::value& value, std::string_view key, std::string_view prefix) {
    if (!value.is_object())
        return;
    json::value* field = value.get_object().if_contains(key);
    if (field != nullptr && field->is_string())
        strip_prefix(field->get_string(), prefix);
}

void strip_namespace_recursive(boost::json::value& value, std::string_view prefix) {
    FrameStack open;
    // Strips a string at once; opens a non-empty container for the loop below.
    const auto visit = [&open, prefix](json::value& v) {
        if (v.is_string()) {
            strip_prefix(v.get_string(), prefix);
        } else if (v.is_array() && !v.get_array().empty()) {
            json::array& a = v.get_array();
            open.push(Frame{a.data(), a.data() + a.size(), nullptr, nullptr});
        } else if (v.is_object() && !v.get_object().empty()) {
            json::object& o = v.get_object();
            open.push(Frame{nullptr, nullptr, o.begin(), o.end()});
        }
    };
    visit(value);
    // Stripping changes strings only, never a container's layout, so the
    // pointers held in the frames stay valid for the whole walk.
    while (!open.empty()) {
        Frame& frame = open.top();
        if (frame.next_element != frame.end_element) {
            visit(*frame.next_element++);  // may push: `frame` is not used after
        } else if (frame.next_member != frame.end_member) {
            json::key_value_pair& m = *frame.next_member++;
            if (m.key() != namespace_key) {
                visit(m.value());
            } else if (m.value().is_string()) {
                strip_prefix(m.value().get_string(), prefix);
            }
        } else {
            open.pop();
        }
    }
}

}  // namespace vesk::proxy
