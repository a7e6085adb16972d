// The JSON reader and writer beside the libraries a user would pick instead.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <malloc.h>

#include <map>
#include <string>

#include "document_generator.h"
#include "protocol/json.h"

namespace {

const std::string& document(int id) {
  static std::map<int, std::string> cache;
  auto it = cache.find(id);
  if (it != cache.end()) return it->second;
  std::string doc;
  switch (id) {
    case 0:
      doc = kavri::bench::companion_document(1 << 10);
      break;
    case 1:
      doc = kavri::bench::companion_document(1 << 20);
      break;
    case 2:
      doc = kavri::bench::companion_document(16 << 20);
      break;
    case 3:
      doc = kavri::bench::float_document(16 << 20);
      break;
    default:
      doc = kavri::bench::objects_document(14 << 20);
      break;
  }
  return cache.emplace(id, std::move(doc)).first->second;
}

void label(benchmark::State& state, const std::string& doc) {
  static const char* names[] = {"1KB", "1MB", "16MB", "floats16MB", "objects14MB"};
  state.SetLabel(names[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void parse_kavri(benchmark::State& state, kavri::json::Strings strings) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    kavri::json::Arena arena;
    auto value = kavri::json::read_bytes(doc, arena, strings);
    if (!value.ok()) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  label(state, doc);
}

// As the helper reads a state or a request: strings without escapes stay in the text.
void Parse_Kavri(benchmark::State& state) { parse_kavri(state, kavri::json::Strings::InText); }

// Every string copied into the arena.
void Parse_KavriCopied(benchmark::State& state) { parse_kavri(state, kavri::json::Strings::Copied); }

void Parse_RapidJSON(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d);
  }
  label(state, doc);
}

// Every number read to the nearest double, as ours is (the default flags round
// some 17-digit floats off by a unit in the last place).
void Parse_RapidJSONFullPrecision(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag>(doc.data(), doc.size());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d);
  }
  label(state, doc);
}

void Parse_Simdjson(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  simdjson::padded_string padded(doc);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto result = parser.parse(padded);
    if (result.error()) state.SkipWithError("simdjson parse error");
    benchmark::DoNotOptimize(result);
  }
  label(state, doc);
}

void Parse_Nlohmann(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  label(state, doc);
}

// Runs `pass` over the parsed document of the benchmark's size.
template <class Pass>
void over_kavri_document(benchmark::State& state, Pass pass) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  kavri::json::Arena arena;
  auto value = kavri::json::read_bytes(doc, arena);
  if (!value.ok()) {
    state.SkipWithError(value.error().c_str());
    return;
  }
  for (auto _ : state) pass(value.value());
  label(state, doc);
}

void Write_Kavri(benchmark::State& state) {
  over_kavri_document(state, [&state](const kavri::json::Value& value) {
    std::string out;
    if (!kavri::json::write_value(value, out).ok()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out);
  });
}

// The sealing's sizing pass: the length of the text write_value would give.
void Size_Kavri(benchmark::State& state) {
  over_kavri_document(
      state, [](const kavri::json::Value& value) { benchmark::DoNotOptimize(kavri::json::written_size(value)); });
}

void Write_RapidJSON(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  label(state, doc);
}

void Write_Nlohmann(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  auto j = nlohmann::json::parse(doc);
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  label(state, doc);
}

}  // namespace

#define KAVRI_JSON_BENCH(fn) BENCHMARK(fn)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)
KAVRI_JSON_BENCH(Parse_Kavri);
KAVRI_JSON_BENCH(Parse_KavriCopied);
KAVRI_JSON_BENCH(Parse_RapidJSON);
KAVRI_JSON_BENCH(Parse_RapidJSONFullPrecision);
KAVRI_JSON_BENCH(Parse_Simdjson);
KAVRI_JSON_BENCH(Parse_Nlohmann);
KAVRI_JSON_BENCH(Write_Kavri);
KAVRI_JSON_BENCH(Size_Kavri);
KAVRI_JSON_BENCH(Write_RapidJSON);
KAVRI_JSON_BENCH(Write_Nlohmann);

// Every library parses into memory that the previous iteration gave back: the
// allocator keeps it instead of returning it to the system, so that no library
// is measured on the kernel's zeroing of fresh pages. (glibc otherwise decides
// per allocation pattern, which favours some libraries by accident.)
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
