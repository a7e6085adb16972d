#include "backend.h"

#include <unistd.h>

#include <atomic>
#include <random>

namespace kavri::testing {

std::string unique_service_name() {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return "com.kavri.test" + std::to_string(getpid()) + "x" + std::to_string(salt) + "n" + std::to_string(counter++) +
         ".companion";
}

}  // namespace kavri::testing
