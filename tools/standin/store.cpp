/*
 * Keeps documents and key-value entries in ordered maps nested inside one map of namespaces.
 * Writers go through operator[] and so bring a namespace into being, while readers and removers go
 * through find and treat an unknown name as empty. Adding a document stores its embedding beside
 * the text, so a search embeds just the query and compares it with the stored vectors.
 */
#include "store.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vesk::standin {
namespace {

// Scores are rounded so that an exact match reads 1.0 rather than
// 0.9999999999999998, and so that rounding noise cannot reorder equal texts.
constexpr double score_scale = 1e9;

double rounded_score(double s) {
    return std::round(s * score_scale) / score_scale;
}

}  // namespace

// An existing namespace keeps its contents, because try_emplace does nothing when the key is
// present.
bool Store::create_namespace(const std::string& name) {
    return namespaces_.try_emplace(name).second;
}

bool Store::delete_namespace(std::string_view name) {
    const auto it = namespaces_.find(name);
    if (it == namespaces_.end())
        return false;
    namespaces_.erase(it);
    return true;
}

bool Store::has_namespace(std::string_view name) const {
    return find(name) != nullptr;
}

std::vector<NamespaceSummary> Store::list_namespaces() const {
    std::vector<NamespaceSummary> out;
    out.reserve(namespaces_.size());
    for (const auto& [name, ns] : namespaces_) {
        out.push_back({name, ns.docs.size(), ns.kvs.size()});
    }
    return out;
}

NamespaceSummary Store::summary(std::string_view name) const {
    const Namespace* ns = find(name);
    if (ns == nullptr)
        return {std::string(name), 0, 0};
    return {std::string(name), ns->docs.size(), ns->kvs.size()};
}

// An empty list still creates the namespace. When an id occurs twice in one call the later text
// replaces the earlier one, and the id appears twice in the returned list.
std::vector<std::string> Store::add(const std::string& name, std::vector<NewDocument> docs) {
    Namespace& ns = namespaces_[name];
    std::vector<std::string> ids;
    ids.reserve(docs.size());
    for (NewDocument& doc : docs) {
        std::string id = doc.id ? std::move(*doc.id) : generate_id(ns);
        // Must come before the text is moved into the stored document on the next line. The id is
        // copied into the map there, which leaves it intact to be moved into the result
        // afterwards.
        Embedding embedding = embed_text(doc.text);
        ns.docs.insert_or_assign(id, StoredDocument{std::move(doc.text), embedding});
        ids.push_back(std::move(id));
    }
    return ids;
}

std::vector<Document> Store::get(std::string_view name, const std::vector<std::string>& ids) const {
    std::vector<Document> out;
    const Namespace* ns = find(name);
    if (ns == nullptr)
        return out;
    for (const std::string& id : ids) {
        const auto it = ns->docs.find(id);
        if (it != ns->docs.end())
            out.push_back({id, it->second.text});
    }
    return out;
}

// Map erase returns 0 or 1, so an id listed twice counts once.
std::size_t Store::remove(std::string_view name, const std::vector<std::string>& ids) {
    Namespace* ns = find(name);
    if (ns == nullptr)
        return 0;
    std::size_t removed = 0;
    for (const std::string& id : ids)
        removed += ns->docs.erase(id);
    return removed;
}

std::size_t Store::clear(std::string_view name) {
    Namespace* ns = find(name);
    if (ns == nullptr)
        return 0;
    const std::size_t n = ns->docs.size();
    ns->docs.clear();
    return n;
}

// Scores each document of the namespace, then sorts just the part that is returned. An unknown
// namespace or a k of 0 returns early, before the query is embedded.
std::vector<SearchHit> Store::search(std::string_view name, std::string_view query,
                                     std::size_t k) const {
    std::vector<SearchHit> hits;
    const Namespace* ns = find(name);
    if (ns == nullptr || k == 0)
        return hits;
    const Embedding q = embed_text(query);
    hits.reserve(ns->docs.size());
    for (const auto& [id, doc] : ns->docs) {
        hits.push_back({id, doc.text, rounded_score(cosine_similarity(q, doc.embedding))});
    }
    // The exact comparison of doubles works because the scores were rounded first: two texts
    // differing by noise in the last digits compare equal here and fall through to the id.
    const auto better = [](const SearchHit& a, const SearchHit& b) {
        if (a.score != b.score)
            return a.score > b.score;
        return a.id < b.id;
    };
    // With k = 10 and 3 documents n is 3. Without the limit, the middle iterator for partial_sort
    // would lie past the end, and resize would pad the answer with blank hits.
    const std::size_t n = std::min(k, hits.size());
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end(),
                      better);
    hits.resize(n);
    return hits;
}

void Store::kv_set(const std::string& name, const std::string& key, boost::json::value value) {
    namespaces_[name].kvs.insert_or_assign(key, std::move(value));
}

// An empty optional means there is no such entry; a stored JSON null comes back as an optional
// that holds null.
std::optional<boost::json::value> Store::kv_get(std::string_view name, std::string_view key) const {
    const Namespace* ns = find(name);
    if (ns == nullptr)
        return std::nullopt;
    const auto it = ns->kvs.find(key);
    if (it == ns->kvs.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> Store::kv_keys(std::string_view name) const {
    std::vector<std::string> keys;
    const Namespace* ns = find(name);
    if (ns == nullptr)
        return keys;
    keys.reserve(ns->kvs.size());
    for (const auto& entry : ns->kvs)
        keys.push_back(entry.first);
    return keys;
}

bool Store::kv_delete(std::string_view name, std::string_view key) {
    Namespace* ns = find(name);
    if (ns == nullptr)
        return false;
    const auto it = ns->kvs.find(key);
    if (it == ns->kvs.end())
        return false;
    ns->kvs.erase(it);
    return true;
}

std::size_t Store::kv_clear(std::string_view name) {
    Namespace* ns = find(name);
    if (ns == nullptr)
        return 0;
    const std::size_t n = ns->kvs.size();
    ns->kvs.clear();
    return n;
}

// Never creates a namespace. The pointer leads into the map node, so it survives insertions of
// other namespaces but not the deletion of its own.
Store::Namespace* Store::find(std::string_view name) {
    const auto it = namespaces_.find(name);
    return it == namespaces_.end() ? nullptr : &it->second;
}

const Store::Namespace* Store::find(std::string_view name) const {
    const auto it = namespaces_.find(name);
    return it == namespaces_.end() ? nullptr : &it->second;
}

// The counter moves on even for a skipped number: if a client already stored "doc-1", the first
// call returns "doc-2" and leaves next_id at 3. Clearing documents does not reset it, so generated
// ids are not handed out again until the namespace itself is deleted.
std::string Store::generate_id(Namespace& ns) {
    // Skips numbers a client has already used as ids of its own.
    for (;;) {
        std::string id = "doc-" + std::to_string(ns.next_id++);
        if (!ns.docs.contains(id))
            return id;
    }
}

}  // namespace vesk::standin
