// Companion-state documents of a chosen size, for the benchmarks.
#pragma once

#include <cstddef>
#include <string>

namespace kavri::bench {

// A compact JSON companion-state document of about `bytes` bytes: many
// connections and API snapshots with escaped strings, integers and floats.
std::string companion_document(std::size_t bytes);

// A compact JSON document of about `bytes` bytes made mostly of floating-point numbers.
std::string float_document(std::size_t bytes);

// A compact JSON document of about `bytes` bytes made of many small objects
// (about 130 bytes each) that share five short members in one order.
std::string objects_document(std::size_t bytes);

}  // namespace kavri::bench
