// The decode tests' main: like the program's, it first checks whether it was started as a decode
// helper. Its helpers act on a few frame indexes that no file holds, so tests can make a helper
// fault in each way the sandbox must contain.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "decode/helper_main.hpp"
#include "helper_faults.hpp"

namespace {

void act(std::uint32_t frame_index) {
  using decode_test::Fault;
  switch (static_cast<Fault>(frame_index)) {
    case Fault::Segv:
      ::raise(SIGSEGV);
      break;
    case Fault::Spin: {
      volatile bool forever = true;
      while (forever) {
      }
      break;
    }
    case Fault::OpenFile:
      ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
      break;
    case Fault::Socket:
      ::socket(AF_INET, SOCK_STREAM, 0);
      break;
    case Fault::Exec: {
      char* argv[] = {nullptr};
      ::execve("/bin/true", argv, argv);
      break;
    }
    case Fault::Fork:
      if (::fork() == 0) ::_exit(0);
      break;
    case Fault::Allocate: {
      // More than the address-space limit allows: the allocation fails, the helper does not.
      std::vector<char> huge(std::size_t{8} << 30);
      huge[huge.size() - 1] = 1;
      break;
    }
    default:
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const decode::helper::HelperHooks hooks{act};
  decode::helper::run_helper_if_requested(argc, argv, &hooks);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
