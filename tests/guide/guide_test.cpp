// docs/protocol.md, kept true: every request in it runs through the built
// helper and must give the answer written below it, and every error text in
// the sources has its line in it.
//
// An example is a fenced block whose info string starts with "request",
// followed by one whose info string is "answer". Words after "request":
// "session=NAME" runs the request in the throwaway home of that name, after
// the examples before it in the same session (the state they leave is the
// example's state before it); without one, the request gets a home of its
// own. "NAME=VALUE" sets a variable for the helper. No graphical session is
// named unless an example sets one. An answer that holds a system's own text
// (" (os error N)") is compared up to that text.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "helper_process.h"
#include "store_files.h"

namespace kavri::testing {
namespace {

const std::filesystem::path kSourceDir = KAVRI_SOURCE_DIR;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Example {
  int line = 0;  // of the request's fence
  std::string session;
  std::map<std::string, std::string> environment;
  std::string request;
  std::string answer;
};

// The fenced blocks of a Markdown text: info string, first line, content.
struct Block {
  std::string info;
  int line = 0;
  std::string content;
};

std::vector<Block> fenced_blocks(const std::string& text) {
  std::vector<Block> blocks;
  std::istringstream lines(text);
  std::string line;
  Block* open = nullptr;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (line.rfind("```", 0) == 0) {
      if (open != nullptr) {
        open = nullptr;
      } else {
        blocks.push_back(Block{line.substr(3), number, ""});
        open = &blocks.back();
      }
      continue;
    }
    if (open != nullptr) open->content += line + "\n";
  }
  return blocks;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The examples, in the order of the text; a request block without its answer
// block is a fault of the guide.
std::vector<Example> guide_examples(const std::string& text) {
  std::vector<Block> blocks = fenced_blocks(text);
  std::vector<Example> examples;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::vector<std::string> info = words(blocks[i].info);
    if (info.empty() || info[0] != "request") {
      EXPECT_TRUE(info.empty() || info[0] != "answer") << "line " << blocks[i].line << ": an answer with no request";
      continue;
    }
    Example example;
    example.line = blocks[i].line;
    example.request = blocks[i].content;
    for (std::size_t w = 1; w < info.size(); ++w) {
      std::size_t eq = info[w].find('=');
      if (eq == std::string::npos) {
        ADD_FAILURE() << "line " << example.line << ": not NAME=VALUE: " << info[w];
      } else if (info[w].substr(0, eq) == "session") {
        example.session = info[w].substr(eq + 1);
      } else {
        example.environment[info[w].substr(0, eq)] = info[w].substr(eq + 1);
      }
    }
    if (i + 1 == blocks.size() || words(blocks[i + 1].info) != std::vector<std::string>{"answer"}) {
      ADD_FAILURE() << "line " << example.line << ": a request with no answer block after it";
      continue;
    }
    example.answer = blocks[++i].content;
    examples.push_back(example);
  }
  return examples;
}

// The part of an answer that every system gives alike: all of it, or what
// comes before a system's own text and its " (os error N)".
std::string stable_part(const std::string& answer) {
  std::size_t os_error = answer.find(" (os error ");
  if (os_error == std::string::npos) return answer;
  return answer.substr(0, answer.rfind(": ", os_error) + 2);
}

TEST(Guide, EveryExampleGivesItsAnswer) {
  std::vector<Example> examples = guide_examples(read_text(kSourceDir / "docs/protocol.md"));
  ASSERT_FALSE(examples.empty()) << "no examples found in docs/protocol.md";
  std::map<std::string, std::unique_ptr<TempHome>> sessions;
  for (const Example& example : examples) {
    SCOPED_TRACE("docs/protocol.md:" + std::to_string(example.line));
    std::unique_ptr<TempHome> own;
    TempHome* home = nullptr;
    if (example.session.empty()) {
      own = std::make_unique<TempHome>();
      home = own.get();
    } else {
      std::unique_ptr<TempHome>& shared = sessions[example.session];
      if (!shared) shared = std::make_unique<TempHome>();
      home = shared.get();
    }
    ProcessOptions options;
    options.environment = {{"HOME", home->home()},
                           {"XDG_DATA_HOME", std::nullopt},
                           {"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt}};
    for (const auto& [name, value] : example.environment) options.environment[name] = value;
    options.wrapper = deadline_wrapper(120);
    ProcessResult result = run_helper(example.request, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::string expected = stable_part(example.answer);
    if (expected == example.answer) {
      EXPECT_EQ(result.out, expected) << "request: " << example.request;
    } else {
      EXPECT_EQ(result.out.substr(0, expected.size()), expected) << "request: " << example.request;
      EXPECT_NE(result.out.find(" (os error "), std::string::npos) << result.out;
    }
  }
}

// A C++ string literal's text.
std::string unescaped(const std::string& literal) {
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '\\' && i + 1 < literal.size()) {
      ++i;
      out += literal[i] == 'n' ? '\n' : literal[i];
    } else {
      out += literal[i];
    }
  }
  return out;
}

// The error texts of the sources, each as far as it is written in one piece:
// what fail() and the JSON reader's fail calls are given first, the texts of
// the credential store's errors, and the constants that hold such texts.
std::map<std::string, std::string> source_error_texts() {
  const std::regex call(R"re(\bfail(?:_here|_at_end)?\(\s*"((?:[^"\\]|\\.)*)")re");
  const std::regex returned(R"re(return\s+"([A-Z][a-z']+ (?:[^"\\]|\\.)*)")re");
  const std::regex constant(R"re(constexpr[^=;(]*\bk\w*(?:\[\])?\s*=\s*"((?:[^"\\]|\\.)*)")re");
  std::map<std::string, std::string> texts;  // text -> where
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSourceDir / "src")) {
    std::string extension = entry.path().extension().string();
    if (extension != ".cpp" && extension != ".h") continue;
    std::string source = read_text(entry.path());
    std::string name = entry.path().filename().string();
    bool reader = name.rfind("json_", 0) == 0 && name.find("reader") != std::string::npos;
    auto collect = [&](const std::regex& pattern, bool constants) {
      for (std::sregex_iterator it(source.begin(), source.end(), pattern), end; it != end; ++it) {
        std::string text = unescaped((*it)[1].str());
        bool sentence =
            !text.empty() && std::isupper(static_cast<unsigned char>(text[0])) && text.find(' ') != std::string::npos;
        if (constants && !reader && !sentence) continue;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty()) texts[text] = std::filesystem::relative(entry.path(), kSourceDir).string();
      }
    };
    collect(call, false);
    collect(returned, false);
    collect(constant, true);
  }
  return texts;
}

TEST(Guide, EveryErrorTextOfTheSourcesIsInIt) {
  const std::string guide = read_text(kSourceDir / "docs/protocol.md");
  std::map<std::string, std::string> texts = source_error_texts();
  ASSERT_FALSE(texts.empty()) << "no error texts found under src/";
  for (const auto& [text, where] : texts) {
    EXPECT_NE(guide.find(text), std::string::npos) << where << ": \"" << text << "\" is not in docs/protocol.md";
  }
}

}  // namespace
}  // namespace kavri::testing
