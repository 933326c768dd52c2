#pragma once
// UTF-8 checks for bytes that arrive from a peer; the core's, under the
// transport's names.
#include "vesk/core/utf8.hpp"

namespace vesk::openrpc {

using vesk::json::describe;
using vesk::json::find_utf8_fault;
using vesk::json::utf8_lossy;
using vesk::json::Utf8Fault;

}  // namespace vesk::openrpc
