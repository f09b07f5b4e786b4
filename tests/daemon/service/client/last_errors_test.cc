// The last error per subsystem: one entry each, texts capped on a character boundary, safe under
// concurrent writers, and shown on the status page as valid JSON whatever the text holds.
#include "daemon/service/client/service/last_errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/service/client/diagnostics.h"

namespace brim::service {
namespace {

using logger::Subsystem;
using std::chrono::system_clock;

TEST(LastErrors, OneEntryPerSubsystemTheNewestWins) {
  LastErrors errors;
  EXPECT_TRUE(errors.Entries().empty());
  const auto t0 = system_clock::time_point(std::chrono::seconds(1000));
  errors.Record(Subsystem::kDns, "rules not written", t0);
  errors.Record(Subsystem::kTunnel, "first", t0);
  errors.Record(Subsystem::kTunnel, "second", t0 + std::chrono::seconds(1));
  const auto entries = errors.Entries();
  ASSERT_EQ(entries.size(), 2U);
  // In the subsystems' order, not the order of recording.
  EXPECT_EQ(entries[0].subsystem, Subsystem::kTunnel);
  EXPECT_EQ(entries[0].text, "second");
  EXPECT_EQ(entries[0].time, t0 + std::chrono::seconds(1));
  EXPECT_EQ(entries[1].subsystem, Subsystem::kDns);
  EXPECT_EQ(entries[1].text, "rules not written");
  EXPECT_GT(entries[0].sequence, entries[1].sequence);  // same instant, recorded later

  // An unknown subsystem value (a careless cast) is dropped, not written out of bounds.
  errors.Record(static_cast<Subsystem>(99), "nowhere", t0);
  EXPECT_EQ(errors.Entries().size(), 2U);
}

TEST(LastErrors, TextsAreCappedOnCharacterBoundaries) {
  const std::string han = "\xe5\x8f\xa4";  // one three-byte character
  const struct {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven ..."},
      {"ab" + han + han, 7, "ab..."},  // a character that would be split is left out whole
      {han + han + han, 9, han + han + han},
      {han + han + han + "x", 9, han + han + "..."},
      {"abcdef", 2, ".."},
      {"abcdef", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
    const std::string capped = CapText(c.text, c.max);
    EXPECT_EQ(capped, c.want);
    EXPECT_LE(capped.size(), c.max);
  }

  LastErrors errors;
  errors.Record(Subsystem::kLogin, std::string(1 << 20, 'x'), system_clock::now());
  EXPECT_EQ(errors.Entries().at(0).text.size(), LastErrors::kMaxText);
}

// Writers on every subsystem and readers at once: never more entries than subsystems, and each
// text is one that was written, whole.
TEST(LastErrors, ConcurrentWritersAndReaders) {
  LastErrors errors;
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&errors, w] {
      for (int i = 0; i < 2000; ++i) {
        const auto subsystem = static_cast<Subsystem>((w + i) % logger::kSubsystemCount);
        errors.Record(subsystem,
                      "writer " + std::to_string(w) + std::string(64, static_cast<char>('a' + w)),
                      system_clock::now());
      }
    });
  }
  threads.emplace_back([&errors, &bad] {
    for (int i = 0; i < 2000; ++i) {
      const auto entries = errors.Entries();
      if (entries.size() > logger::kSubsystemCount) bad = true;
      for (const auto& entry : entries) {
        const char w = entry.text.size() == 72 ? entry.text[7] : '?';
        if (w < '0' || w > '3' ||
            entry.text !=
                std::string("writer ") + w + std::string(64, static_cast<char>('a' + (w - '0')))) {
          bad = true;
        }
      }
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(errors.Entries().size(), logger::kSubsystemCount);
}

// Subsystem names as keys, the text as the service logged it, its time in milliseconds; a text
// from outside (quotes, line breaks, bytes that are not UTF-8) keeps the page valid JSON.
TEST(LastErrors, StatusPageShowsEachSubsystemsLastError) {
  LastErrors errors;
  const auto when = system_clock::time_point(std::chrono::milliseconds(1700000000123));
  errors.Record(Subsystem::kTunnel,
                "Openvpn tunnel established failed! msg: program not found: /x/cli/"
                "OvBrimVPNService.exe",
                when);
  errors.Record(Subsystem::kChannel, "Tls conn dial failed:\"quoted\"\nnext\xff", when);
  const auto page = nlohmann::json::parse(client::StatusPage(8078, std::chrono::seconds(5), errors),
                                          nullptr, false);
  ASSERT_TRUE(page.is_object());
  const auto& last = page["lastErrors"];
  ASSERT_TRUE(last.is_object()) << page.dump();
  EXPECT_EQ(last.size(), 2U);
  EXPECT_EQ(last["tunnel"]["text"],
            "Openvpn tunnel established failed! msg: program not found: /x/cli/"
            "OvBrimVPNService.exe");
  EXPECT_EQ(last["tunnel"]["timeMs"], 1700000000123);
  EXPECT_TRUE(last["tunnel"]["timeText"].is_string());
  EXPECT_LT(last["tunnel"]["sequence"], last["channel"]["sequence"]);
  EXPECT_EQ(
      last["channel"]["text"].get<std::string>().rfind("Tls conn dial failed:\"quoted\"\n", 0), 0U);
  // The log's folder is there too, for `brimctl logs`.
  EXPECT_TRUE(page["log"]["folder"].is_string());

  const auto empty = nlohmann::json::parse(
      client::StatusPage(8078, std::chrono::seconds(5), LastErrors{}), nullptr, false);
  EXPECT_TRUE(empty["lastErrors"].is_object() && empty["lastErrors"].empty());
}

}  // namespace
}  // namespace brim::service
