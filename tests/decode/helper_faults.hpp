#pragma once

#include <cstdint>

namespace decode_test {

// Frame indexes at which the decode tests' helpers fault on purpose (helper_test_main.cpp).
enum class Fault : std::uint32_t {
  Segv = 4000000001u,
  Spin,
  OpenFile,
  Socket,
  Exec,
  Fork,
  Allocate,
};

inline std::uint32_t frame_of(Fault f) { return static_cast<std::uint32_t>(f); }

}  // namespace decode_test
