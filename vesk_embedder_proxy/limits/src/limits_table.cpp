#include "vesk/proxy/limits/limits_table.hpp"

#include "descriptor_plan.hpp"
#include "memory_tuning.hpp"
#include "vesk/core/json.hpp"
#include "vesk/openrpc/transport.hpp"
#include "vesk/proxy/cli/limits_env.hpp"
#include "vesk/proxy/cli/manager_text.hpp"
#include "vesk/proxy/cli/self_service.hpp"
#include "vesk/proxy/http/client_limits.hpp"
#include "vesk/proxy/http/peer_policy.hpp"
#include "vesk/proxy/http/request_bounds.hpp"
#include "vesk/proxy/http/session_bounds.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"
#include "vesk/proxy/rpc/method_check.hpp"
#include "vesk/proxy/rpc/tenancy.hpp"
#include "vesk/proxy/upstream/answer_framing.hpp"
#include "vesk/proxy/upstream/large_block_cache.hpp"
#include "vesk/proxy/upstream/upstream_answer.hpp"
#include "vesk/proxy/upstream/upstream_limits.hpp"

#include <iterator>

namespace vesk::proxy {
namespace {

constexpr std::uint64_t ms(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(d.count());
}
constexpr std::uint64_t secs(std::chrono::seconds d) {
    return static_cast<std::uint64_t>(d.count());
}

constexpr LimitEntry table[] = {
    // Settable, in the order of limit_variables.
    {"default_header_timeout", ms(default_header_timeout), "ms", limit_variables[0],
     "client: the request head"},
    {"default_body_timeout", ms(default_body_timeout), "ms", limit_variables[1],
     "client: between two reads of a request body"},
    {"default_keepalive_timeout", ms(default_keepalive_timeout), "ms", limit_variables[2],
     "client: a kept-alive connection's wait for its next request"},
    {"default_send_timeout", ms(default_send_timeout), "ms", limit_variables[3],
     "client: between two writes of an answer that make progress"},
    {"default_max_answer_bytes", default_max_answer_bytes, "bytes", limit_variables[4],
     "upstream: one upstream answer"},
    {"default_memory_budget_bytes", default_memory_budget_bytes, "bytes", limit_variables[5],
     "process: bodies and upstream answers held at once"},
    {"max_connections", std::nullopt, "connections", limit_variables[6],
     "listener: client connections at once (from the open-file limit)"},
    {"default_connect_timeout", ms(default_connect_timeout), "ms", limit_variables[7],
     "upstream: retrying a connect to a full backlog"},
    {"default_upstream_idle_timeout", ms(default_upstream_idle_timeout), "ms", limit_variables[8],
     "upstream: between two steps of an exchange"},
    {"default_shutdown_grace", ms(default_shutdown_grace), "ms", limit_variables[9],
     "listener: requests in flight after SIGINT/SIGTERM"},
    {"default_upstream_keepalive", default_upstream_keepalive, "connections", limit_variables[10],
     "upstream: idle connections kept per worker thread"},

    // Fixed: the client's request.
    {"max_head_bytes", max_head_bytes, "bytes", "", "client: a request head"},
    {"max_rpc_body_bytes", max_rpc_body_bytes, "bytes", "", "client: a request body"},
    {"max_chunk_line_bytes", max_chunk_line_bytes, "bytes", "",
     "client: a chunk-size line of a request body"},
    {"max_trailer_bytes", max_trailer_bytes, "bytes", "", "client: a request's trailers"},
    {"max_framing_headers", max_framing_headers, "headers", "",
     "client: framing headers of one kind in a request"},
    // Fixed: the client connection.
    {"idle_read_bytes", idle_read_bytes, "bytes", "",
     "client: a read of an idle connection without a read buffer"},
    {"min_request_read_bytes", min_request_read_bytes, "bytes", "",
     "client: the least one read of a request asks for"},
    {"max_request_read_bytes", max_request_read_bytes, "bytes", "",
     "client: the most one read of a request asks for"},
    {"max_linger_bytes", max_linger_bytes, "bytes", "",
     "client: bytes read and dropped after the last answer"},
    {"linger_time", ms(linger_time), "ms", "", "client: lingering after the last answer, in all"},
    {"linger_read_timeout", ms(linger_read_timeout), "ms", "",
     "client: lingering, between two reads"},
    {"linger_read_bytes", linger_read_bytes, "bytes", "", "client: one read while lingering"},
    {"max_write_call_bytes", max_write_call_bytes, "bytes", "",
     "client: bytes of an answer one write call hands the kernel"},
    {"min_fitted_answer_bytes", min_fitted_answer_bytes, "bytes", "",
     "client: answers above this get a send buffer fitted to them"},
    {"max_send_buffer_bytes", max_send_buffer_bytes, "bytes", "",
     "client: the largest send buffer an answer is given"},
    // Fixed: the listener.
    {"accept_pause", ms(accept_pause), "ms", "",
     "listener: the pause after running out of descriptors or memory"},
    {"cap_log_interval", secs(cap_log_interval), "s", "",
     "listener: between two warnings that the connection cap is reached"},
    {"cut_off_wait", ms(cut_off_wait), "ms", "",
     "listener: connections cut off after the grace period, to end"},
    {"RefusedPeerLog::interval", secs(RefusedPeerLog::interval), "s", "",
     "listener: between two log lines about one refused uid"},
    {"RefusedPeerLog::max_remembered", RefusedPeerLog::max_remembered, "uids", "",
     "listener: refused uids remembered for that"},
    // Fixed: strict mode and the method check.
    {"max_namespace_bytes", max_namespace_bytes, "bytes", "", "rpc: a tenant's namespace"},
    {"max_logged_method_bytes", max_logged_method_bytes, "bytes", "",
     "rpc: the part of a client's method name a log line shows"},
    {"max_listed_methods", max_listed_methods, "methods", "",
     "rpc: method names in the method check's warning"},
    {"max_listed_method_bytes", max_listed_method_bytes, "bytes", "",
     "rpc: each method name in that warning"},
    // Fixed: the upstream's answer.
    {"max_answer_size_hint", max_answer_size_hint, "bytes", "",
     "upstream: the largest announced length taken as a read buffer's size"},
    {"initial_read_capacity", initial_read_capacity, "bytes", "",
     "upstream: a fresh read buffer, doubled when full"},
    {"max_kept_chunk_line_bytes", max_kept_chunk_line_bytes, "bytes", "",
     "upstream: a chunk-size line of a kept-alive answer"},
    {"max_kept_trailer_bytes", max_kept_trailer_bytes, "bytes", "",
     "upstream: the trailers of a kept-alive answer"},
    {"large_block_min_bytes", large_block_min_bytes, "bytes", "",
     "upstream: answer buffers from this size up come from the shared cache"},
    {"large_block_cache_budget_divisor", large_block_cache_budget_divisor, "divisor", "",
     "upstream: the shared cache keeps at most the memory budget divided by this"},
    {"large_block_cache_unbudgeted_bytes", large_block_cache_unbudgeted_bytes, "bytes", "",
     "upstream: what the shared cache keeps when no budget is set"},
    {"json::max_depth", json::max_depth, "levels", "",
     "rpc: nesting of a JSON request or answer read"},
    // Fixed: the process and its start-up.
    {"max_time_limit", ms(max_time_limit), "ms", "", "start-up: the largest `_MS` value"},
    {"process_descriptors", process_descriptors, "descriptors", "", "start-up: the process's own"},
    {"worker_descriptors", worker_descriptors, "descriptors", "", "start-up: each worker thread's"},
    {"connection_descriptors", connection_descriptors, "descriptors", "",
     "start-up: each client connection's (its own and its upstream call's)"},
    {"min_connections", min_connections, "connections", "",
     "start-up: the smallest connection cap served"},
    {"min_open_files", min_open_files, "descriptors", "",
     "start-up: the smallest open-file limit served"},
    {"freed_memory_return_interval", secs(freed_memory_return_interval), "s", "",
     "process: between two returns of freed memory to the system"},
    // Fixed: the command line's own.
    {"max_socket_path_bytes", max_socket_path_bytes, "bytes", "", "command line: the socket path"},
    {"max_printed_text_bytes", max_printed_text_bytes, "bytes", "",
     "--start/--stop: a manager's text printed"},
    {"openrpc::max_answer_body_bytes", openrpc::max_answer_body_bytes, "bytes", "",
     "--start/--stop: the body of a manager's answer"},
};

}  // namespace

std::span<const LimitEntry> limits_table() {
    return table;
}

}  // namespace vesk::proxy
