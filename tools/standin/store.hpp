#pragma once
// The stand-in's data: named namespaces, each holding documents (id, text and
// embedding) and key-value entries. Names are opaque strings: a full stop in a
// name means nothing here, "node42.docs" is simply a name. Not thread-safe; the
// caller serialises access (see Service).
#include "embedding.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::standin {

struct NewDocument {
    std::optional<std::string> id;  // generated when absent
    std::string text;
};

struct Document {
    std::string id;
    std::string text;
};

struct NamespaceSummary {
    std::string name;
    std::size_t count = 0;     // documents
    std::size_t kv_count = 0;  // key-value entries
};

struct SearchHit {
    std::string id;
    std::string text;
    double score = 0.0;
};

class Store {
  public:
    // True when the namespace was made, false when it already existed.
    bool create_namespace(const std::string& name);
    // True when there was such a namespace; its documents and entries go with it.
    bool delete_namespace(std::string_view name);
    bool has_namespace(std::string_view name) const;
    // Every namespace, ordered by name.
    std::vector<NamespaceSummary> list_namespaces() const;
    // Zero counts for a namespace that does not exist.
    NamespaceSummary summary(std::string_view name) const;

    // Adds or replaces documents, creating the namespace; returns their ids in
    // the order given.
    std::vector<std::string> add(const std::string& name, std::vector<NewDocument> docs);
    // The documents found, in the order asked for; unknown ids are skipped.
    std::vector<Document> get(std::string_view name, const std::vector<std::string>& ids) const;
    // Returns how many of the ids were there.
    std::size_t remove(std::string_view name, const std::vector<std::string>& ids);
    // Removes every document of the namespace (which stays); returns how many.
    std::size_t clear(std::string_view name);
    // The k documents most similar to the query, best first; equal scores are
    // ordered by id so that answers are reproducible.
    std::vector<SearchHit> search(std::string_view name, std::string_view query,
                                  std::size_t k) const;

    // Sets an entry, creating the namespace.
    void kv_set(const std::string& name, const std::string& key, boost::json::value value);
    std::optional<boost::json::value> kv_get(std::string_view name, std::string_view key) const;
    // Keys in byte order.
    std::vector<std::string> kv_keys(std::string_view name) const;
    bool kv_delete(std::string_view name, std::string_view key);
    std::size_t kv_clear(std::string_view name);

  private:
    struct StoredDocument {
        std::string text;
        Embedding embedding;
    };
    struct Namespace {
        std::map<std::string, StoredDocument, std::less<>> docs;
        std::map<std::string, boost::json::value, std::less<>> kvs;
        std::uint64_t next_id = 1;
    };

    Namespace* find(std::string_view name);
    const Namespace* find(std::string_view name) const;
    static std::string generate_id(Namespace& ns);

    std::map<std::string, Namespace, std::less<>> namespaces_;
};

}  // namespace vesk::standin
