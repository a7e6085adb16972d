// A power loss at any step of an update or a deletion leaves a store that a
// fresh helper reads as the document before the action or the one after it,
// never an error and never a mix, and that takes the next update. Once an
// action has answered with success, its document survives the loss.
//
// A kill leaves the page cache behind; a power loss does not. The Env keeps
// what a loss would leave (each file's bytes as of its last data flush, the
// directory's entries as of its last flush) and, at the chosen step, cuts the
// power: that call and all later ones fail. The restart then undoes every
// entry not flushed and drops, or garbles, every byte not flushed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/compare_and_swap_action.h"
#include "store/delete_state_action.h"
#include "store_fixture.h"

namespace kavri::testing {
namespace {

const std::string kOld = R"({"marker":"old","revision":1})";

struct Scenario {
  const char* name;
  std::function<void(Store&)> setup;
  std::function<Outcome<json::Document>(Env&, const Services&)> action;
  std::string before, after;  // the documents a reader may find
};

std::vector<Scenario> scenarios() {
  auto swap_to_new = [](std::uint64_t expected) {
    return [expected](Env& env, const Services& services) {
      return handle_compare_and_swap(env, services, expected, document_of(R"({"marker":"new"})"));
    };
  };
  auto remove_at = [](std::uint64_t expected) {
    return [expected](Env& env, const Services& services) { return handle_delete_state(env, services, expected); };
  };
  // An update interrupted between its renames: the previous state only under
  // the backup name, and a staged file left behind.
  auto leftover_backup = [](Store& s) {
    s.plant(s.home.backup(), kOld);
    put_file(s.home.next(), "leftover");
  };
  return {
      {"first write", [](Store&) {}, swap_to_new(0), kDefaultDocument, R"({"marker":"new","revision":1})"},
      {"update", [](Store& s) { s.plant(s.home.state(), kOld); }, swap_to_new(1), kOld,
       R"({"marker":"new","revision":2})"},
      {"update from a leftover backup and staged file", leftover_backup, swap_to_new(1), kOld,
       R"({"marker":"new","revision":2})"},
      {"deletion",
       [](Store& s) {
         s.plant(s.home.state(), R"({"marker":"old","revision":2})");
         s.plant(s.home.backup(), kOld);
         put_file(s.home.next(), "leftover");
       },
       remove_at(2), R"({"marker":"old","revision":2})", kDefaultDocument},
      {"deletion from a leftover backup and staged file", leftover_backup, remove_at(1), kOld, kDefaultDocument},
  };
}

// The revision of a document's text.
std::uint64_t revision_of(const std::string& document) {
  return std::stoull(document.substr(document.rfind(R"("revision":)") + 11));
}

struct Tally {
  int losses = 0, read_before = 0, read_after = 0;
};

// Runs the action with the power cut at `step`; false when the action ended
// before reaching it (the power then goes right after its answer).
bool lose_power_and_check(const Scenario& s, int step, bool garble, Tally& tally) {
  Store store;
  s.setup(store);
  // A creation of the directory itself is not part of the model: it exists.
  FaultEnv env(store.home.home());
  env.track_power_loss(store.home.directory());
  env.lose_power_at(step);
  Outcome<json::Document> answer = s.action(env, store.services);
  const bool reached = env.power_lost();
  EXPECT_TRUE(reached || answer.ok()) << answer.error();
  env.restart_after_power_loss(garble);
  ++tally.losses;

  FaultEnv fresh(store.home.home());
  const std::string read = text_of(handle_read_state(fresh, store.services));
  const bool before = read == R"({"state":)" + s.before + "}", after = read == R"({"state":)" + s.after + "}";
  // An action that answered with success is durable.
  EXPECT_TRUE(reached ? before || after : after) << read;
  if (!before && !after) return reached;
  (before ? tally.read_before : tally.read_after) += 1;

  const std::uint64_t revision = revision_of(before ? s.before : s.after);
  Outcome<json::Document> next =
      handle_compare_and_swap(fresh, store.services, revision, document_of(R"({"marker":"next"})"));
  EXPECT_EQ(text_of(next), R"({"revision":)" + std::to_string(revision + 1) +
                               R"(,"state":{"marker":"next","revision":)" + std::to_string(revision + 1) + "}}");
  return reached;
}

TEST(PowerLoss, ALossAtAnyStepLeavesTheOldOrTheNewDocument) {
  Tally total;
  for (const Scenario& s : scenarios()) {
    for (bool garble : {false, true}) {
      SCOPED_TRACE(std::string(s.name) + (garble ? ", unflushed bytes garbled" : ", unflushed bytes dropped"));
      Tally tally;
      int step = 1;
      for (; step < 1000; ++step) {
        SCOPED_TRACE("power lost at step " + std::to_string(step));
        if (!lose_power_and_check(s, step, garble, tally)) break;
      }
      EXPECT_GT(step, 5) << "the action made fewer calls than expected";
      std::cout << s.name << (garble ? " (garbled)" : " (dropped)") << ": " << tally.losses << " power losses, "
                << tally.read_before << " read the document before, " << tally.read_after << " the one after\n";
      total.losses += tally.losses;
    }
  }
  RecordProperty("power_losses", total.losses);
}

}  // namespace
}  // namespace kavri::testing
