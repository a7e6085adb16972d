#include <cstdlib>
#include <sstream>

#include "helper_process.h"

namespace kavri::testing {

std::vector<std::string> helper_wrapper() {
  std::vector<std::string> words;
  const char* wrapper = std::getenv("KAVRI_HELPER_WRAPPER");
  if (wrapper == nullptr) return words;
  std::istringstream stream(wrapper);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

ProcessResult run_helper(const std::string& input, const ProcessOptions& options) {
  ProcessOptions wrapped = options;
  const std::vector<std::string> tool = helper_wrapper();
  wrapped.wrapper.insert(wrapped.wrapper.end(), tool.begin(), tool.end());
  return run_process(KAVRI_HELPER_PATH, input, wrapped);
}

}  // namespace kavri::testing
