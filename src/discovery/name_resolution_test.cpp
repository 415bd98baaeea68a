/*
 * Checks the cache, the resolvers and the TCP check without relying on outside DNS. Cache tests
 * pass in their own clock readings, so expiry is tested without sleeping. Resolver tests replace
 * the lookup with a table and count its calls, so a cache hit shows up as a count that stays put.
 * The connection tests talk to listeners on the loopback address.
 */
#include "discovery/name_resolution.h"

#include <gtest/gtest.h>

#include <atomic>

#include "discovery/test_http_server.h"

namespace zorvex::discovery {
namespace {

using std::chrono::seconds;

using testing::ip;

// A lookup that answers from a table and counts its calls.
struct TableLookup {
  std::map<std::string, std::vector<IpAddress>> table;
  // HostLookup copies the callable, so the counter is shared: calls made through a resolver's copy
  // show up here.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  HostLookup function() const {
    return
        [table = table, calls = calls](const std::string& host) -> Result<std::vector<IpAddress>> {
          ++*calls;
          const auto found = table.find(host);
          // A name missing from the table is a lookup error, whereas one with an empty list
          // succeeds with no addresses; resolve_host has to turn both into failures.
          if (found == table.end()) return fail("dns-failure", host);
          return found->second;
        };
  }
};

TEST(DnsCache, EntriesLiveForTheirWholeSeconds) {
  DnsCache cache;
  const auto t0 = DnsCache::Clock::time_point{} + std::chrono::hours(1);
  cache.insert("Example.COM", t0, std::vector{ip("93.184.216.34")});
  // The age of 299.999 s is cut to 299 whole seconds, below the limit of 300, so this is still a
  // hit. The lower-case key finds the entry because insert folded "Example.COM".
  ASSERT_TRUE(cache.lookup("example.com", t0 + seconds(299) + std::chrono::milliseconds(999)));
  EXPECT_FALSE(cache.lookup("example.com", t0 + seconds(300)));
  EXPECT_EQ(cache.size(), 0u);  // an expired entry is removed by the lookup that finds it

  cache.insert("gone.example", t0, std::nullopt);
  const auto failure = cache.lookup("gone.example", t0 + seconds(9));
  ASSERT_TRUE(failure.has_value());
  // The outer optional says an entry was found; the empty inner one marks it as a cached failure,
  // not a miss.
  EXPECT_FALSE(failure->addresses.has_value());
  EXPECT_FALSE(cache.lookup("gone.example", t0 + seconds(10)));
  // A clock reading before the store counts as no time passed.
  cache.insert("early.example", t0, std::vector{ip("8.8.8.8")});
  EXPECT_TRUE(cache.lookup("early.example", t0 - seconds(5)));
}

TEST(DnsCache, AFullCacheIsClearedForANewName) {
  DnsCache cache;
  const auto now = DnsCache::Clock::now();
  for (std::size_t i = 0; i < DnsCache::kCapacity; ++i) {
    cache.insert("host" + std::to_string(i), now, std::vector{ip("8.8.8.8")});
  }
  // host7 is already stored, so even at 4096 entries it is replaced in place and nothing is
  // cleared.
  cache.insert("host7", now, std::vector{ip("8.8.4.4")});
  EXPECT_EQ(cache.size(), DnsCache::kCapacity);
  cache.insert("one-more", now, std::vector{ip("8.8.4.4")});
  EXPECT_EQ(cache.size(), 1u);
}

TEST(NameResolution, CacheIsSharedAcrossLetterCaseAndFailuresAreCached) {
  DnsCache cache;
  TableLookup lookup{.table = {{"cdn.example", {ip("93.184.216.34")}}, {"empty.example", {}}}};
  const CachingResolver resolver(cache, lookup.function());
  EXPECT_TRUE(resolver.resolve("CDN.Example").has_value());
  EXPECT_TRUE(resolver.resolve("cdn.example").has_value());
  EXPECT_EQ(*lookup.calls, 1);
  // No address at all is a failure, and it is cached like one.
  EXPECT_EQ(resolver.resolve("empty.example").error().code, "dns-failure");
  EXPECT_EQ(resolver.resolve("empty.example").error().code, "dns-failure");
  EXPECT_EQ(resolver.resolve("missing.example").error().code, "dns-failure");
  // One call for cdn.example, one for empty.example, whose second resolve came from the cache, and
  // one for missing.example.
  EXPECT_EQ(*lookup.calls, 3);
  // What a person is shown for such a failure.
  std::string shown = "missing.example: ";
  resolution_failed_message(shown);
  EXPECT_EQ(shown, "missing.example: DNS resolution failed");
}

TEST(NameResolution, PublicResolverDropsEveryNonPublicAddress) {
  DnsCache cache;
  TableLookup lookup{.table = {
                         {"private.example", {ip("10.0.0.5"), ip("192.168.1.2")}},
                         {"mixed.example", {ip("10.0.0.5"), ip("93.184.216.34"), ip("::1")}},
                         {"mapped.example", {ip("::ffff:127.0.0.1"), ip("::7f00:1")}},
                         {"public.example", {ip("2606:4700::1111"), ip("1.1.1.1")}},
                     }};
  const PublicAddressResolver resolver(std::make_shared<CachingResolver>(cache, lookup.function()));
  EXPECT_EQ(resolver.resolve("private.example").error().code, "dns-failure");
  EXPECT_EQ(resolver.resolve("mapped.example").error().code, "dns-failure");
  EXPECT_EQ(resolver.resolve("mixed.example").value(), std::vector{ip("93.184.216.34")});
  EXPECT_EQ(resolver.resolve("public.example").value(),
            (std::vector{ip("2606:4700::1111"), ip("1.1.1.1")}));
}

TEST(ResolveAndConnect, LiteralsNamesAndFailures) {
  DnsCache cache;
  TableLookup lookup{.table = {{"loop.test", {ip("127.0.0.1")}}}};
  const CachingResolver resolver(cache, lookup.function());
  auto server = std::make_unique<testing::TestHttpServer>(
      [](const testing::ReceivedRequest&, testing::Connection&) {});
  const auto port = server->port();
  const auto at = [&](std::string host) {
    return *parse_url("http://" + host + ":" + std::to_string(port) + "/");
  };
  EXPECT_TRUE(resolve_and_connect(at("127.0.0.1"), seconds(1), resolver).has_value());
  EXPECT_TRUE(resolve_and_connect(at("loop.test"), seconds(1), resolver).has_value());
  EXPECT_EQ(resolve_and_connect(at("nowhere.test"), seconds(1), resolver).error().code,
            "dns-failure");
  // A literal never touches the cache.
  EXPECT_EQ(*lookup.calls, 2);
  // With the listener gone the connection is refused at once, which gives a failed attempt and not
  // a timeout.
  server.reset();
  EXPECT_EQ(resolve_and_connect(at("127.0.0.1"), seconds(1), resolver).error().code,
            "connectivity-failure");
}

TEST(ResolveAndConnect, SilentDropIsSlowConnect) {
  const testing::SilentListener silent;
  // The host below is a literal, so neither the shared cache nor the system lookup is consulted.
  const CachingResolver resolver(DnsCache::shared(), system_host_lookup);
  const auto started = std::chrono::steady_clock::now();
  const auto result =
      resolve_and_connect(*parse_url("http://127.0.0.1:" + std::to_string(silent.port()) + "/"),
                          std::chrono::milliseconds(300), resolver);
  EXPECT_EQ(result.error().code, "slow-connect");
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(2));
}

}  // namespace
}  // namespace zorvex::discovery
