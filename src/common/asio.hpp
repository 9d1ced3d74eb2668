// The one way to include Boost.Asio and Beast: Boost 1.74 needs <utility>
// first under GCC 12 (std::exchange).
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
