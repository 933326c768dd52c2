/*
 * Turns a method name and its JSON params into calls on the Store and shapes the results as JSON.
 * call_method finds the name in one constant table, wraps the params in an Args built from that
 * row's parameter list, and runs the row's handler. A handler reads its arguments by index and
 * returns the first bad one as an error before it touches the store. Those indices must match the
 * order of the row's parameter list, because that list is what links names to positions. The
 * handlers keep no state of their own; what lasts between calls is in the Store.
 */
#include "methods.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace vesk::standin {
namespace {

namespace json = boost::json;

// Unwraps an argument or returns its error from the enclosing handler.
#define STANDIN_ARG(var, expr)    \
    auto var##_arg = (expr);      \
    if (!var##_arg)               \
        return var##_arg.error(); \
    auto var = std::move(*var##_arg)

// The cast gives the JSON value one fixed number kind, whichever type std::size_t is on the
// platform.
json::value size_value(std::size_t n) {
    return json::value(static_cast<std::uint64_t>(n));
}

json::array string_array(const std::vector<std::string>& items) {
    json::array out;
    out.reserve(items.size());
    for (const auto& s : items)
        out.emplace_back(s);
    return out;
}

// Shared by stats and namespace.stats, so the two give the same answer. `exists` comes from a
// lookup of its own, which lets a caller tell an empty namespace from an absent one.
json::object stats_object(const Store& store, const std::string& ns) {
    const NamespaceSummary s = store.summary(ns);
    return json::object{{"namespace", ns},
                        {"count", size_value(s.count)},
                        {"kv_count", size_value(s.kv_count)},
                        {"dimension", size_value(embedding_dimension)},
                        {"exists", store.has_namespace(ns)}};
}

RpcResult info(Store&, const Args&) {
    json::array methods;
    // Goes through the function rather than the table, because the table is defined further down
    // and itself refers to this handler. A new row shows up here without further work.
    for (const MethodInfo& m : served_methods())
        methods.emplace_back(m.name);
    return json::object{{"name", server_name},
                        {"version", server_version},
                        {"model", "hashed-bag-of-words"},
                        {"dimension", size_value(embedding_dimension)},
                        {"methods", std::move(methods)}};
}

RpcResult health(Store&, const Args&) {
    return json::object{{"status", "ok"}};
}

RpcResult stats(Store& store, const Args& args) {
    // Declares ns, and ns_arg beside it, in the handler's scope. The macro expands to several
    // statements, so it cannot be the body of an if without braces.
    STANDIN_ARG(ns, args.namespace_at(0));
    return stats_object(store, ns);
}

RpcResult embed(Store&, const Args& args) {
    STANDIN_ARG(texts, args.strings_at(0));
    json::array embeddings;
    embeddings.reserve(texts.size());
    // The embeddings keep the order of the texts, which is how a caller matches them up. An empty
    // list gives an empty array.
    for (const std::string& text : texts) {
        const Embedding e = embed_text(text);
        embeddings.emplace_back(json::array(e.begin(), e.end()));
    }
    return json::object{{"embeddings", std::move(embeddings)},
                        {"dimension", size_value(embedding_dimension)}};
}

RpcResult namespace_create(Store& store, const Args& args) {
    STANDIN_ARG(ns, args.namespace_at(0));
    // Either outcome is a successful call; the flag in the reply tells them apart, so a caller can
    // repeat the request without handling an error.
    const bool created = store.create_namespace(ns);
    return json::object{{"namespace", ns}, {"created", created}};
}

RpcResult namespace_delete(Store& store, const Args& args) {
    STANDIN_ARG(ns, args.namespace_at(0));
    const bool deleted = store.delete_namespace(ns);
    return json::object{{"namespace", ns}, {"deleted", deleted}};
}

// Answers with a bare array, where the other handlers return an object.
RpcResult namespace_list(Store& store, const Args&) {
    json::array out;
    for (const NamespaceSummary& s : store.list_namespaces()) {
        out.emplace_back(json::object{{"name", s.name},
                                      {"count", size_value(s.count)},
                                      {"kv_count", size_value(s.kv_count)}});
    }
    return out;
}

RpcResult namespace_stats(Store& store, const Args& args) {
    STANDIN_ARG(ns, args.namespace_at(0));
    return stats_object(store, ns);
}

RpcResult index_add(Store& store, const Args& args) {
    STANDIN_ARG(docs, args.documents_at(0));
    STANDIN_ARG(ns, args.namespace_at(1));
    // Counted before the documents are moved away, since the vector's size means nothing
    // afterwards. It is the number given, so two documents with the same id count as two.
    const std::size_t added = docs.size();
    const std::vector<std::string> ids = store.add(ns, std::move(docs));
    return json::object{
        {"namespace", ns}, {"ids", string_array(ids)}, {"added", size_value(added)}};
}

// The ids come first and the namespace second, here and in index.delete, while the kvs methods
// take the namespace first. Callers that pass arguments by position depend on this order.
RpcResult index_get(Store& store, const Args& args) {
    STANDIN_ARG(ids, args.strings_at(0));
    STANDIN_ARG(ns, args.namespace_at(1));
    json::array documents;
    for (const Document& d : store.get(ns, ids)) {
        documents.emplace_back(json::object{{"id", d.id}, {"text", d.text}});
    }
    return json::object{{"namespace", ns}, {"documents", std::move(documents)}};
}

RpcResult index_delete(Store& store, const Args& args) {
    STANDIN_ARG(ids, args.strings_at(0));
    STANDIN_ARG(ns, args.namespace_at(1));
    const std::size_t deleted = store.remove(ns, ids);
    return json::object{{"namespace", ns}, {"deleted", size_value(deleted)}};
}

RpcResult index_count(Store& store, const Args& args) {
    STANDIN_ARG(ns, args.namespace_at(0));
    return json::object{{"namespace", ns}, {"count", size_value(store.summary(ns).count)}};
}

RpcResult index_clear(Store& store, const Args& args) {
    STANDIN_ARG(ns, args.namespace_at(0));
    const std::size_t cleared = store.clear(ns);
    return json::object{{"namespace", ns}, {"cleared", size_value(cleared)}};
}

// The params ["cats", 3] search the default namespace for three results. To name a namespace by
// position but keep the default k, a caller passes null: ["cats", null, "pets"] gives k = 10. An
// explicit 0 is handed to the store as it is.
RpcResult search(Store& store, const Args& args) {
    STANDIN_ARG(query, args.string_at(0));
    STANDIN_ARG(k, args.count_at(1, default_search_k));
    STANDIN_ARG(ns, args.namespace_at(2));
    json::array results;
    for (const SearchHit& hit : store.search(ns, query, k)) {
        results.emplace_back(
            json::object{{"id", hit.id}, {"text", hit.text}, {"score", hit.score}});
    }
    return json::object{{"namespace", ns}, {"results", std::move(results)}};
}

RpcResult kvs_set(Store& store, const Args& args) {
    STANDIN_ARG(ns, args.namespace_at(0));
    STANDIN_ARG(key, args.string_at(1));
    // Asks for presence and not for a value, because null is a legal value to store: ["default",
    // "a"] is refused, while ["default", "a", null] stores null under "a".
    if (!args.present(2))
        return invalid_params("`value` is required");
    const json::value* value = args.at(2);
    // at() gives nullptr for a null argument, and a default-constructed JSON value turns it back
    // into null.
    store.kv_set(ns, key, value != nullptr ? *value : json::value());
    return json::object{{"namespace", ns}, {"key", key}, {"stored", true}};
}

RpcResult kvs_get(Store& store, const Args& args) {
    STANDIN_ARG(ns, args.namespace_at(0));
    STANDIN_ARG(key, args.string_at(1));
    std::optional<json::value> value = store.kv_get(ns, key);
    // A stored null and a missing key both answer with a null value, so `found` is what separates
    // them.
    const bool found = value.has_value();
    return json::object{{"namespace", ns},
                        {"key", key},
                        {"found", found},
                        {"value", found ? std::move(*value) : json::value()}};
}

RpcResult kvs_list(Store& store, const Args& args) {
    STANDIN_ARG(ns, args.namespace_at(0));
    return json::object{{"namespace", ns}, {"keys", string_array(store.kv_keys(ns))}};
}

RpcResult kvs_delete(Store& store, const Args& args) {
    STANDIN_ARG(ns, args.namespace_at(0));
    STANDIN_ARG(key, args.string_at(1));
    const bool deleted = store.kv_delete(ns, key);
    return json::object{{"namespace", ns}, {"key", key}, {"deleted", deleted}};
}

RpcResult kvs_clear(Store& store, const Args& args) {
    STANDIN_ARG(ns, args.namespace_at(0));
    const std::size_t cleared = store.kv_clear(ns);
    return json::object{{"namespace", ns}, {"cleared", size_value(cleared)}};
}

#undef STANDIN_ARG

// Optional, in step with namespace_at, which falls back to the default name. The required flag
// just describes a parameter: Args does not read it, and a handler enforces it through the getter
// it picks.
constexpr ParamInfo ns_param{"namespace", "string", false,
                             "namespace name; \"default\" if omitted"};
constexpr ParamInfo key_param{"key", "string", true, "entry key"};
constexpr ParamInfo ids_param{"ids", "array", true, "document ids"};

// The type is written out because an empty array has no element to deduce it from. The table keeps
// spans onto these arrays, so they must have static storage.
constexpr std::array<ParamInfo, 0> no_params{};
constexpr std::array ns_only{ns_param};
constexpr std::array embed_params{ParamInfo{"texts", "array", true, "texts to embed"}};
constexpr std::array add_params{
    ParamInfo{"documents", "array", true, "texts, or objects {\"id\", \"text\"}"}, ns_param};
constexpr std::array ids_ns{ids_param, ns_param};
// The 10 in the text is written by hand and has to be changed together with default_search_k.
constexpr std::array search_params{
    ParamInfo{"query", "string", true, "query text"},
    ParamInfo{"k", "integer", false, "number of results, 10 if omitted"}, ns_param};
constexpr std::array kv_ns{ns_param};
constexpr std::array kv_key{ns_param, key_param};
constexpr std::array kv_set_params{ns_param, key_param,
                                   ParamInfo{"value", "any", true, "any JSON value"}};

// A new method needs a handler above and a row here, with its parameters in the order of the
// indices the handler reads. The order of the rows is also the order in which info lists them.
constexpr std::array method_table{
    MethodInfo{"info", "Server name, version and embedding model", no_params, info},
    MethodInfo{"health", "Liveness", no_params, health},
    MethodInfo{"stats", "Document and entry counts of a namespace", ns_only, stats},
    MethodInfo{"embed", "Embeddings of texts", embed_params, embed},
    MethodInfo{"namespace.create", "Create a namespace", ns_only, namespace_create},
    MethodInfo{"namespace.delete", "Delete a namespace with its contents", ns_only,
               namespace_delete},
    MethodInfo{"namespace.list", "Every namespace with its counts", no_params, namespace_list},
    MethodInfo{"namespace.stats", "Counts of one namespace", ns_only, namespace_stats},
    MethodInfo{"index.add", "Add or replace documents; returns their ids", add_params, index_add},
    MethodInfo{"index.get", "Documents by id", ids_ns, index_get},
    MethodInfo{"index.delete", "Delete documents by id", ids_ns, index_delete},
    MethodInfo{"index.count", "Number of documents", ns_only, index_count},
    MethodInfo{"index.clear", "Delete every document of a namespace", ns_only, index_clear},
    MethodInfo{"search", "Documents ranked by cosine similarity to the query", search_params,
               search},
    MethodInfo{"kvs.set", "Set an entry", kv_set_params, kvs_set},
    MethodInfo{"kvs.get", "Read an entry", kv_key, kvs_get},
    MethodInfo{"kvs.list", "Keys of a namespace", kv_ns, kvs_list},
    MethodInfo{"kvs.delete", "Delete an entry", kv_key, kvs_delete},
    MethodInfo{"kvs.clear", "Delete every entry of a namespace", kv_ns, kvs_clear},
};

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const MethodInfo> served_methods() {
    return method_table;
}

// Compares names exactly, upper and lower case included. An unknown name is reported before the
// params are looked at, so a call with both faults gets the method error.
RpcResult call_method(Store& store, std::string_view method, const json::value& params) {
    for (const MethodInfo& m : method_table) {
        if (m.name != method)
            continue;
        const Args args(params, m.params);
        // Runs for methods without parameters too: health with params 5 is refused, with null or
        // [] it is served. Surplus arguments are not looked at.
        if (auto ok = args.check(); !ok)
            return ok.error();
        return m.handler(store, args);
    }
    return RpcError{method_not_found_code, "Method not found"};
}

}  // namespace vesk::standin
