// The one way to include Boost.Asio and Beast: Boost 1.74 needs <utility>
// first under GCC 12 (std::exchange).
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

// GCC 12 inlines Asio's recycling allocator into coroutine frames and then
// takes the frame's matching operator delete for a mismatched one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
