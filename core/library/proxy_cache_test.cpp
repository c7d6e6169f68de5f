/*
 * Tests the proxy cache from outside: which asset and file it answers for, what it evicts, how it
 * behaves under several threads, and how pixel memory returns for reuse. The helpers build
 * one-pixel-high pictures whose width serves as a label, so a wrong picture shows up as a wrong
 * width. The last test checks file identities against real files in a temporary folder.
 */
#include "core/library/proxy_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/library/stored_file.h"
#include "core/library/test_support.h"

namespace lumetto::library {
namespace {

namespace fs = std::filesystem;

render::RgbImage image(std::uint32_t width) { return render::RgbImage(width, 1); }

SharedPicture picture(std::uint32_t width) {
  return std::make_shared<const render::RgbImage>(image(width));
}

// Identities from this helper differ in their seconds alone, which is enough to make them unequal.
FileIdentity file(std::int64_t seconds) {
  return {.device = 1, .inode = 2, .size = 3, .seconds = seconds};
}

TEST(ProxyCache, AnswersOnlyForTheSameAssetAndFile) {
  ProxyCache cache;
  const FileIdentity stored{.device = 1, .inode = 2, .size = 3, .seconds = 4, .nanoseconds = 5};
  const SharedPicture proxy = cache.insert("a", stored, image(10));
  EXPECT_EQ(cache.find("a", stored), proxy);
  struct Case {
    const char* asset;
    FileIdentity file;
  };
  // The first case changes the asset and each later one a single field of the identity, so leaving
  // any field out of the comparison fails a case.
  for (const Case& c :
       {Case{"b", stored},
        Case{"a", {.device = 9, .inode = 2, .size = 3, .seconds = 4, .nanoseconds = 5}},
        Case{"a", {.device = 1, .inode = 9, .size = 3, .seconds = 4, .nanoseconds = 5}},
        Case{"a", {.device = 1, .inode = 2, .size = 9, .seconds = 4, .nanoseconds = 5}},
        Case{"a", {.device = 1, .inode = 2, .size = 3, .seconds = 9, .nanoseconds = 5}},
        Case{"a", {.device = 1, .inode = 2, .size = 3, .seconds = 4, .nanoseconds = 9}}}) {
    EXPECT_EQ(cache.find(c.asset, c.file), nullptr) << c.asset;
  }
  // A newer file of the same asset takes the entry's place, scaled copies and all.
  cache.insert_fitted(proxy, 5, picture(5));
  // The same asset with another identity evicts the old entry although the cache is far from full.
  // The test still holds the old proxy, so the lookup of its scaled copy misses because the entry
  // is gone, not because the picture was freed.
  const SharedPicture newer = cache.insert("a", file(7), image(11));
  EXPECT_EQ(cache.find("a", stored), nullptr);
  EXPECT_EQ(cache.find_fitted(proxy, 5), nullptr);
  EXPECT_EQ(cache.find("a", file(7)), newer);
}

TEST(ProxyCache, KeepsTheMostRecentlyUsedProxiesAndTheirLastSizes) {
  ProxyCache cache;
  std::vector<SharedPicture> proxies;
  for (std::size_t i = 0; i < ProxyCache::kCapacity; ++i) {
    proxies.push_back(
        cache.insert(std::to_string(i), file(1), image(100 + static_cast<std::uint32_t>(i))));
  }
  ASSERT_NE(cache.find("0", file(1)), nullptr);  // now the most recently used
  // The cache is full and "0" was just touched, so "1" is now the least recently used and has to
  // make room.
  cache.insert("new", file(1), image(99));
  EXPECT_EQ(cache.find("1", file(1)), nullptr);
  EXPECT_EQ(cache.find("0", file(1)), proxies[0]);
  EXPECT_NE(cache.find("new", file(1)), nullptr);

  // Scaled copies belong to the very proxy object, a few sizes each.
  const SharedPicture& proxy = proxies[0];
  const SharedPicture first = picture(1), second = picture(2), third = picture(3);
  cache.insert_fitted(proxy, 1, first);
  cache.insert_fitted(proxy, 2, second);
  EXPECT_EQ(cache.find_fitted(proxy, 1), first);
  // This picture has the same width as the cached proxy, 100, but is another object, so it finds
  // nothing.
  EXPECT_EQ(cache.find_fitted(picture(100), 1), nullptr);
  // With two sizes kept per proxy, the third pushes out size 1, the oldest.
  cache.insert_fitted(proxy, 3, third);
  EXPECT_EQ(cache.find_fitted(proxy, 1), nullptr);
  EXPECT_EQ(cache.find_fitted(proxy, 2), second);
  EXPECT_EQ(cache.find_fitted(proxy, 3), third);
  // A picture the cache does not hold keeps no copies.
  const SharedPicture stranger = picture(7);
  cache.insert_fitted(stranger, 1, first);
  EXPECT_EQ(cache.find_fitted(stranger, 1), nullptr);
}

TEST(ProxyCache, ManyThreadsGetThePicturesStoredForTheirKeys) {
  ProxyCache cache;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Seven keys compete for four places, so entries are evicted throughout the run. The
        // thread number shifts the sequence, so the threads tend to work on different keys at the
        // same moment.
        const auto n = static_cast<std::uint32_t>((i + t) % 7);
        const std::string id = std::to_string(n);
        SharedPicture proxy = cache.find(id, file(n));
        if (!proxy) proxy = cache.insert(id, file(n), image(n + 1));
        // Takes the spare buffer now and then, so this call also runs against deleters that are
        // storing one.
        if (i % 5 == 0) cache.spare_pixels();
        if (proxy->width != n + 1) ++wrong;
        const std::uint32_t size = static_cast<std::uint32_t>(i % 3);
        if (SharedPicture fitted = cache.find_fitted(proxy, size)) {
          // The width encodes both key and size: key 2 at size 1 gives 1000 * 3 + 1 = 3001. A copy
          // filed under the wrong proxy or size is therefore noticed.
          if (fitted->width != 1000 * (n + 1) + size) ++wrong;
        } else {
          cache.insert_fitted(proxy, size, picture(1000 * (n + 1) + size));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(ProxyCache, KeepsThePixelMemoryOfAProxyLetGoForTheNextDecode) {
  ProxyCache cache;
  EXPECT_TRUE(cache.spare_pixels().empty());
  SharedPicture held = cache.insert("held", file(1), image(5000));
  // Fills all the places with other assets; the last insert pushes "held" out, the first one in.
  for (int i = 0; i < int(ProxyCache::kCapacity); ++i)
    cache.insert(std::to_string(i), file(1), image(10));
  EXPECT_EQ(cache.find("held", file(1)), nullptr);
  EXPECT_EQ(cache.spare_pixels().capacity(), 0u);  // still held here
  // Drops the last reference, which runs the deleter and puts the pixels in the spare store.
  held.reset();
  std::vector<std::uint8_t> spare = cache.spare_pixels();
  // 5000 pixels in one row at three bytes each need 15000 bytes.
  EXPECT_GE(spare.capacity(), 3u * 5000);
  EXPECT_TRUE(cache.spare_pixels().empty());
  // A picture may outlive its cache.
  SharedPicture outliving;
  {
    ProxyCache gone;
    outliving = gone.insert("a", file(1), image(3));
  }
  EXPECT_EQ(outliving->width, 3u);
}

TEST(ProxyCache, AReplacedFileHasAnotherIdentity) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "proxy.jpg";
  EXPECT_FALSE(file_identity(path));
  ASSERT_TRUE(write_file_replacing(path, std::string_view("one")));
  const auto first = file_identity(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(file_identity(path), first);
  // Both texts are three bytes long, so the size alone could not tell the two files apart.
  ASSERT_TRUE(write_file_replacing(path, std::string_view("two")));
  EXPECT_NE(file_identity(path), first);
}

}  // namespace
}  // namespace lumetto::library
