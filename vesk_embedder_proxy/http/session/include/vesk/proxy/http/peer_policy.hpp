#pragma once
// Who may use the proxy's socket besides what the file's permissions say, and
// how often a refused peer is logged. Pure: the listener asks it about each
// accepted connection's credentials.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vesk::proxy {

struct PeerPolicy {
    // The user ids a connection's peer (its SO_PEERCRED credentials) may
    // have; empty: everyone the socket file lets in. Any other peer is closed
    // at once, without an answer.
    std::vector<uid_t> allowed_uids;
    // The socket file's mode, set right after bind and before any connection
    // can be accepted; none: what the umask gives.
    std::optional<mode_t> socket_mode;
};

// Whether a peer of `uid` (none: its credentials could not be read) may be
// served.
inline bool peer_allowed(const PeerPolicy& policy, std::optional<uid_t> uid) {
    if (policy.allowed_uids.empty())
        return true;
    return uid && std::find(policy.allowed_uids.begin(), policy.allowed_uids.end(), *uid) !=
                      policy.allowed_uids.end();
}

// Refused peers are logged once per uid per interval, so that a peer that
// keeps connecting cannot flood the log.
class RefusedPeerLog {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto interval = std::chrono::seconds(60);
    // Uids remembered at once; beyond that the memory starts afresh.
    static constexpr std::size_t max_remembered = 1024;

    // True when a refusal of `uid` at `now` is to be logged.
    bool should_log(uid_t uid, Clock::time_point now) {
        const auto it = last_.find(uid);
        if (it != last_.end() && now - it->second < interval)
            return false;
        if (it == last_.end() && last_.size() >= max_remembered)
            last_.clear();
        last_[uid] = now;
        return true;
    }

  private:
    std::unordered_map<uid_t, Clock::time_point> last_;
};

}  // namespace vesk::proxy
