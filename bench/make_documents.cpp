// make_documents DIR: writes the compare-and-swap requests used by bench/run.sh.
#include <cstdio>
#include <fstream>
#include <string>

#include "document_generator.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_documents DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  struct Output {
    const char* name;
    std::string doc;
  } outputs[] = {{"small", kavri::bench::companion_document(1 << 10)},
                 {"large", kavri::bench::companion_document(16 << 20)},
                 {"objects", kavri::bench::objects_document(14 << 20)}};
  for (const Output& o : outputs) {
    const std::string& doc = o.doc;
    std::ofstream(dir + "/" + o.name + ".json") << doc;
    std::ofstream(dir + "/" + o.name + "-cas.json")
        << "{\"action\":\"compare_and_swap\",\"expected_revision\":0,\"state\":" << doc << "}";
  }
  return 0;
}
