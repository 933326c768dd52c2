#pragma once
// The fixed bounds of a request as the reader and the front read it, apart
// from their headers so that the daemon's limits table can name them without
// their types.
#include <cstddef>

namespace vesk::proxy {

// Request line and headers together; bounds the memory one client can pin
// before its request is even routed.
inline constexpr std::size_t max_head_bytes = 16 * 1024;
// A chunk-size line (size and extensions, without its CRLF): a line without
// an end in sight is refused long before it could hold memory.
inline constexpr std::size_t max_chunk_line_bytes = 4 * 1024;
// The trailer fields after the last chunk, as much as a head.
inline constexpr std::size_t max_trailer_bytes = 16 * 1024;

// Largest request body either JSON-RPC endpoint reads (2 MiB).
inline constexpr std::size_t max_rpc_body_bytes = 2'097'152;

// Framing headers of one kind a request may carry; more is refused as framing.
inline constexpr std::size_t max_framing_headers = 8;

}  // namespace vesk::proxy
