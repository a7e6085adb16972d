// Many helper processes updating one store at once, with reload and retry,
// while others read it: no update is lost and no reader sees an error or a
// revision that goes back.
#include <atomic>
#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper_session.h"

namespace kavri::testing {
namespace {

#if defined(_WIN32)
// A helper under Wine takes a good part of a second: fewer attempts, as
// contended.
constexpr int kWriters = 4, kAttempts = 12, kReaders = 2;
#else
constexpr int kWriters = 8, kAttempts = 200, kReaders = 2;
#endif

// The number after `marker` in `text`, or -1.
long long number_after(const std::string& text, const std::string& marker) {
  std::size_t at = text.find(marker);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + marker.size()));
}

struct Writer {
  std::vector<std::uint64_t> won;  // the revisions of this writer's successful updates
  std::vector<std::string> unexpected;
};

// Attempts updates, each based on the revision the last answer named.
void write_updates(HelperSession& session, int id, Writer& w) {
  std::uint64_t known = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string document =
        R"({"attempt":)" + std::to_string(attempt) + R"(,"writer":)" + std::to_string(id) + "}";
    const std::string answer = session.line(swap_request(known, document));
    const std::string mine = R"(,"state":{"attempt":)" + std::to_string(attempt) + R"(,"revision":)";
    if (answer.rfind(R"({"ok":true,"result":{"revision":)", 0) == 0 && answer.find(mine) != std::string::npos) {
      known = static_cast<std::uint64_t>(number_after(answer, R"("revision":)"));
      w.won.push_back(known);
      continue;
    }
    // "Companion store changed from revision <known> to <current>; reload and retry."
    long long current = number_after(answer, " to ");
    if (answer.find("reload and retry") == std::string::npos || current < 0) {
      w.unexpected.push_back(answer);
      continue;
    }
    known = static_cast<std::uint64_t>(current);
  }
}

TEST(Concurrency, NoUpdateIsLostAndNoReaderGoesBack) {
  if (long_proofs_skipped()) GTEST_SKIP() << "runs in the optimised build on the bare helper only";
  ASSERT_EQ(remove_key_item(), R"({"ok":true,"result":{"deleted":true,"revision":1}})"
                               "\n");
  HelperSession session;
  std::vector<Writer> writers(kWriters);
  std::vector<std::vector<std::string>> reader_faults(kReaders);
  std::vector<int> reads(kReaders, 0);
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      write_updates(session, i, writers[i]);
      --writing;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      long long last = 0;
      // Bounded: far more reads than the writers can keep going for.
      for (int k = 0; k < 100 * kWriters * kAttempts && writing > 0; ++k, ++reads[r]) {
        const std::string answer = session.line(kReadRequest);
        long long revision = number_after(answer, R"("revision":)");
        if (answer.rfind(R"({"ok":true,"result":{"state":)", 0) != 0 || revision < last) {
          reader_faults[r].push_back(answer + " after revision " + std::to_string(last));
        }
        last = std::max(last, revision);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::set<std::uint64_t> revisions;
  std::size_t successes = 0;
  for (const Writer& w : writers) {
    for (const std::string& answer : w.unexpected) ADD_FAILURE() << "writer answer: " << answer;
    successes += w.won.size();
    revisions.insert(w.won.begin(), w.won.end());
  }
  for (const auto& faults : reader_faults) {
    for (const std::string& fault : faults) ADD_FAILURE() << "reader saw: " << fault;
  }
  EXPECT_EQ(revisions.size(), successes) << "two updates reported the same revision";
  ASSERT_FALSE(revisions.empty());
  EXPECT_EQ(*revisions.rbegin(), successes);
  EXPECT_EQ(number_after(session.line(kReadRequest), R"("revision":)"), static_cast<long long>(successes));
  std::cout << "concurrency: " << kWriters * kAttempts << " update attempts by " << kWriters << " helpers, "
            << successes << " succeeded with distinct revisions, final revision " << *revisions.rbegin() << ", "
            << successes - revisions.size() << " lost; " << reads[0] + reads[1] << " concurrent reads\n";
  EXPECT_EQ(remove_key_item(), R"({"ok":true,"result":{"deleted":true,"revision":1}})"
                               "\n");
}

}  // namespace
}  // namespace kavri::testing
