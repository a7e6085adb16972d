// The name of a row of a table of cases, as GoogleTest takes it: the row's
// name with everything but its letters and digits left out.
#pragma once

#include <cctype>
#include <string>

namespace kavri::testing {

struct CaseName {
  template <class Info>
  std::string operator()(const Info& info) const {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
      if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    }
    return name;
  }
};

}  // namespace kavri::testing
