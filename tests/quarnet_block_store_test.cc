// The two block stores behind one contract, then what only the LMDB file store promises:
// persistence, kill -9 durability, compaction, one open per path, and refusal of a bad file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "quarnet.h"
#include "quarnet_file_sync.h"
#include "quarnet_test_support.h"

namespace {

using quarnet_test::pattern_bytes;

// Says how to build one kind of store for a test. The memory kind ignores the scratch directory,
// and the file kind puts its file inside it.
struct store_kind {
  const char* name;
  std::function<std::shared_ptr<quarnet::block_store>(const quarnet_test::scratch_dir&)> make;
};

class BlockStoreContract : public ::testing::TestWithParam<store_kind> {
 protected:
  // Every test gets a fresh scratch directory and a fresh store, so no test sees another test's
  // blocks.
  void SetUp() override { store_ = GetParam().make(dir_); }
  bool put(uint64_t gid, uint32_t index, const std::vector<uint8_t>& bytes) {
    return store_->store(gid, index, bytes.data(), bytes.size());
  }
  quarnet_test::scratch_dir dir_;
  std::shared_ptr<quarnet::block_store> store_;
};

TEST_P(BlockStoreContract, StoreFetchReplaceAndMiss) {
  auto a = pattern_bytes(100, 1), b = pattern_bytes(3, 2);
  ASSERT_TRUE(put(7, 0, a));
  std::vector<uint8_t> out;
  ASSERT_TRUE(store_->fetch(7, 0, out));
  EXPECT_EQ(out, a);
  ASSERT_TRUE(put(7, 0, b));
  ASSERT_TRUE(store_->fetch(7, 0, out));
  EXPECT_EQ(out, b);
  EXPECT_FALSE(store_->fetch(7, 1, out));
  EXPECT_FALSE(store_->fetch(8, 0, out));
  ASSERT_TRUE(put(9, 0, {}));  // an empty block is still a block
  ASSERT_TRUE(store_->fetch(9, 0, out));
  EXPECT_TRUE(out.empty());
}

// Large blocks replaced over and over (a store may reuse a replaced block's memory): every
// block reads back as last stored, and replacing one never touches another.
TEST_P(BlockStoreContract, LargeBlocksReplacedInTurnKeepTheirOwnBytes) {
  // Sizes go up and down, so replacements both grow and shrink blocks, and adding gid + index
  // gives the four live blocks different lengths. After each of the 24 stores, every block held so
  // far is read back.
  const size_t sizes[] = {100000, 70000, 200000, 130000, 65536, 190000};
  std::map<std::pair<uint64_t, uint32_t>, std::vector<uint8_t>> held;
  uint32_t seed = 1;
  for (size_t size : sizes) {
    for (uint64_t gid : {11, 12}) {
      for (uint32_t index : {0u, 1u}) {
        auto bytes = pattern_bytes(size + gid + index, seed++);
        ASSERT_TRUE(put(gid, index, bytes));
        held[{gid, index}] = std::move(bytes);
        for (const auto& [where, expected] : held) {
          std::vector<uint8_t> out;
          ASSERT_TRUE(store_->fetch(where.first, where.second, out));
          ASSERT_EQ(out, expected) << "group " << where.first << " block " << where.second;
        }
      }
    }
  }
}

// fetch_ends returns the first head bytes and the last tail bytes together with the full size: 8 +
// 40 bytes of a 100-byte block here. When head + tail reaches the size, as 60 + 60 = 120 does, the
// block comes back once and whole, not as overlapping ends.
TEST_P(BlockStoreContract, FetchEndsGivesBothEndsOrTheWholeShortBlock) {
  auto a = pattern_bytes(100, 1);
  ASSERT_TRUE(put(7, 0, a));
  std::vector<uint8_t> out;
  size_t size = 0;
  ASSERT_TRUE(store_->fetch_ends(7, 0, 8, 40, out, size));
  EXPECT_EQ(size, 100u);
  std::vector<uint8_t> ends(a.begin(), a.begin() + 8);
  ends.insert(ends.end(), a.end() - 40, a.end());
  EXPECT_EQ(out, ends);
  ASSERT_TRUE(store_->fetch_ends(7, 0, 60, 60, out, size));
  EXPECT_EQ(out, a);
  EXPECT_FALSE(store_->fetch_ends(7, 1, 8, 40, out, size));
}

TEST_P(BlockStoreContract, ListingsAndCountsFollowStoresAndRemovals) {
  // Extreme ids and indexes sort and list like any other.
  const uint64_t gids[] = {UINT64_MAX, 0, 1ULL << 63, 5};
  for (uint64_t gid : gids) {
    ASSERT_TRUE(put(gid, 0, {1}));
    ASSERT_TRUE(put(gid, UINT32_MAX, {2}));
  }
  // Listing follows unsigned order: 1 << 63 comes after 5, and UINT64_MAX comes last.
  EXPECT_EQ(store_->list_groups(), (std::vector<uint64_t>{0, 5, 1ULL << 63, UINT64_MAX}));
  EXPECT_EQ(store_->list_blocks(5), (std::vector<uint32_t>{0, UINT32_MAX}));
  EXPECT_TRUE(store_->list_blocks(6).empty());
  EXPECT_EQ(store_->total_blocks(), 8u);
  EXPECT_EQ(store_->total_groups(), 4u);

  // remove_group reports true only when it removed something, so a second removal or an unknown
  // group gives false.
  EXPECT_TRUE(store_->remove_group(5));
  EXPECT_FALSE(store_->remove_group(5));
  EXPECT_FALSE(store_->remove_group(6));
  EXPECT_EQ(store_->list_groups(), (std::vector<uint64_t>{0, 1ULL << 63, UINT64_MAX}));
  EXPECT_EQ(store_->total_blocks(), 6u);
  std::vector<uint8_t> out;
  EXPECT_TRUE(store_->fetch(0, UINT32_MAX, out));  // neighbours untouched
  EXPECT_TRUE(store_->vacuum());
  EXPECT_EQ(store_->total_groups(), 3u);
}

// Four threads each write 40 blocks under their own group id, reading each one back and listing
// groups in between, so 4 * 40 = 160 blocks must remain.
TEST_P(BlockStoreContract, ConcurrentWritersAndReaders) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 40; ++i) {
        auto bytes = pattern_bytes(64 + i, t * 1000 + i);
        EXPECT_TRUE(put(t, i, bytes));
        std::vector<uint8_t> out;
        EXPECT_TRUE(store_->fetch(t, i, out));
        EXPECT_EQ(out, bytes);
        store_->list_groups();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store_->total_blocks(), 160u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BlockStoreContract,
    ::testing::Values(store_kind{"memory", [](const quarnet_test::scratch_dir&) {
                                   return std::make_shared<quarnet::memory_block_store>();
                                 }},
                      store_kind{"file",
                                 [](const quarnet_test::scratch_dir& d) {
                                   return std::make_shared<quarnet::file_block_store>(d.file("blocks.mdb"), 0);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

class FileBlockStore : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("blocks.mdb"); }
  quarnet_test::scratch_dir dir_;
};

// The inner scope closes the first store before the second one opens the same path; a second open
// while the first still lives would be refused.
TEST_F(FileBlockStore, BlocksSurviveReopening) {
  {
    quarnet::file_block_store s(path(), 0);
    auto bytes = pattern_bytes(300000, 3);  // larger than a page: stored on overflow pages
    ASSERT_TRUE(s.store(1, 2, bytes.data(), bytes.size()));
  }
  quarnet::file_block_store s(path(), 0);
  std::vector<uint8_t> out;
  ASSERT_TRUE(s.fetch(1, 2, out));
  EXPECT_EQ(out, pattern_bytes(300000, 3));
}

// A child process stores blocks of group 42 without end and acknowledges each index on a pipe only
// after store returns true. The parent reads 20 acknowledgements, kills the child, then reopens
// the file and checks every acknowledged block.
TEST_F(FileBlockStore, AcknowledgedBlocksSurviveKillNine) {
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child never returns into the test. It loops until it is killed, or it leaves by _exit on a
  // failed store or write, which runs no destructors and no exit handlers.
  if (child == 0) {
    close(acks[0]);
    quarnet::file_block_store s(path(), 0);
    for (uint32_t i = 0;; ++i) {
      auto bytes = pattern_bytes(1000 + i, i);
      if (!s.store(42, i, bytes.data(), bytes.size())) _exit(1);
      if (write(acks[1], &i, sizeof i) != sizeof i) _exit(1);
    }
  }
  // Closing the parent's write end leaves the child's end as the only one. Once the child dies,
  // the drain below reads end of file instead of blocking.
  close(acks[1]);
  uint32_t last = 0;
  for (int n = 0; n < 20; ++n) ASSERT_EQ(read(acks[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Acknowledgements written after the ones we read may still sit in the pipe.
  uint32_t more = 0;
  while (read(acks[0], &more, sizeof more) == sizeof more) last = more;
  close(acks[0]);

  quarnet::file_block_store s(path(), 0);
  // Blocks 0 to last must all be present with their bytes; a block after last was never
  // acknowledged and may be missing.
  for (uint32_t i = 0; i <= last; ++i) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(s.fetch(42, i, out)) << "acknowledged block " << i << " lost";
    EXPECT_EQ(out, pattern_bytes(1000 + i, i));
  }
}

// Sixteen 1 MiB blocks followed by fifteen removals leave the file sized for all of them. After
// vacuum the file must be under a quarter of that size, the .compact copy must be gone, the kept
// block intact and the store still writable.
TEST_F(FileBlockStore, VacuumShrinksTheFileAndKeepsEveryBlock) {
  quarnet::file_block_store s(path(), 0);
  auto big = pattern_bytes(1 << 20, 1);
  for (uint64_t gid = 0; gid < 16; ++gid) ASSERT_TRUE(s.store(gid, 0, big.data(), big.size()));
  for (uint64_t gid = 1; gid < 16; ++gid) ASSERT_TRUE(s.remove_group(gid));
  auto before = std::filesystem::file_size(path());
  ASSERT_TRUE(s.vacuum());
  EXPECT_LT(std::filesystem::file_size(path()), before / 4);
  EXPECT_FALSE(std::filesystem::exists(path() + ".compact"));
  std::vector<uint8_t> out;
  ASSERT_TRUE(s.fetch(0, 0, out));
  EXPECT_EQ(out, big);
  auto small = pattern_bytes(10, 2);
  EXPECT_TRUE(s.store(5, 5, small.data(), small.size()));  // usable after the swap
}

// The compacted copy must be on disk before its name replaces the live file, and the new name
// on disk after: sync the copy, rename, sync the directory, in that order.
TEST_F(FileBlockStore, VacuumSyncsTheCopyBeforeItReplacesTheFile) {
  quarnet::file_block_store s(path(), 0);
  auto data = pattern_bytes(5000, 3);
  ASSERT_TRUE(s.store(1, 0, data.data(), data.size()));
  std::vector<std::string> steps;
  quarnet::detail::set_file_step_observer(
      [&](const std::string& step, const std::string& file) { steps.push_back(step + " " + file); });
  // The result is held and the observer cleared before asserting, so an early return never leaves
  // the hook writing into the destroyed steps vector.
  const bool ok = s.vacuum();
  quarnet::detail::set_file_step_observer(nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(steps, (std::vector<std::string>{"sync " + path() + ".compact", "rename " + path(), "sync-dir " + path()}));
}

TEST_F(FileBlockStore, LeftoverCompactionCopyIsDiscardedAtOpen) {
  std::ofstream(path() + ".compact") << "half written";
  quarnet::file_block_store s(path(), 0);
  EXPECT_FALSE(std::filesystem::exists(path() + ".compact"));
}

// Given a directory, the store keeps its file as quarnet-blocks.mdb inside it. Opening that file
// by its own path while the directory store is open counts as the same path and throws.
TEST_F(FileBlockStore, ExistingDirectoryHoldsTheStoreFile) {
  std::filesystem::create_directory(dir_.file("node1"));
  {
    quarnet::file_block_store s(dir_.file("node1"), 0);
    auto bytes = pattern_bytes(10, 1);
    ASSERT_TRUE(s.store(1, 0, bytes.data(), bytes.size()));
    EXPECT_THROW(quarnet::file_block_store(dir_.file("node1/quarnet-blocks.mdb"), 0), std::runtime_error);
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.file("node1/quarnet-blocks.mdb")));
  quarnet::file_block_store again(dir_.file("node1"), 0);
  EXPECT_EQ(again.total_blocks(), 1u);
}

// The ./ spelling of the same file is refused too, so paths are compared by more than their text.
TEST_F(FileBlockStore, SamePathTwiceInOneProcessIsRefused) {
  quarnet::file_block_store first(path(), 0);
  EXPECT_THROW(quarnet::file_block_store(path(), 0), std::runtime_error);
  EXPECT_THROW(quarnet::file_block_store(dir_.file("./blocks.mdb"), 0), std::runtime_error);
  quarnet::file_block_store other(dir_.file("other.mdb"), 0);  // one store per node: distinct paths
}

TEST_F(FileBlockStore, FullStoreRefusesWritesAndKeepsWhatItHas) {
  quarnet::file_block_store s(path(), 1);  // 1 MiB
  auto bytes = pattern_bytes(300000, 4);
  ASSERT_TRUE(s.store(1, 0, bytes.data(), bytes.size()));
  bool refused = false;
  // Four 300000-byte blocks already pass 1048576 bytes, so one of the nine further stores must be
  // refused, and the first block must still read back.
  for (uint32_t i = 1; i < 10 && !refused; ++i) refused = !s.store(1, i, bytes.data(), bytes.size());
  EXPECT_TRUE(refused);
  std::vector<uint8_t> out;
  EXPECT_TRUE(s.fetch(1, 0, out));
}

struct bad_file {
  const char* name;
  std::function<void(const std::string&)> damage;
};

class CorruptStoreFile : public FileBlockStore, public ::testing::WithParamInterface<bad_file> {};

// The store is filled and closed first, so the damage hits a real file. After the refusal the file
// is removed, and a new store must open at the same path.
TEST_P(CorruptStoreFile, IsRefusedAtOpen) {
  {
    quarnet::file_block_store s(path(), 0);
    auto bytes = pattern_bytes(5000, 5);
    ASSERT_TRUE(s.store(1, 0, bytes.data(), bytes.size()));
  }
  GetParam().damage(path());
  try {
    quarnet::file_block_store s(path(), 0);
    FAIL() << "a damaged file opened";
  } catch (const std::runtime_error& e) {
    // The refusal must be a runtime_error whose message names the failed open.
    EXPECT_NE(std::string(e.what()).find("file_block_store: cannot open"), std::string::npos) << e.what();
  }
  // The refused path is not left registered as open.
  std::filesystem::remove(path());
  quarnet::file_block_store fresh(path(), 0);
}

INSTANTIATE_TEST_SUITE_P(Damage, CorruptStoreFile,
                         ::testing::Values(bad_file{"garbage",
                                                    [](const std::string& p) {
                                                      // Overwrites the whole file with 8192 bytes of a
                                                      // repeating i * 7 pattern.
                                                      std::ofstream f(p, std::ios::binary | std::ios::trunc);
                                                      for (int i = 0; i < 8192; ++i) f.put(static_cast<char>(i * 7));
                                                    }},
                                           bad_file{"truncated",
                                                    [](const std::string& p) { std::filesystem::resize_file(p, 100); }},
                                           bad_file{"meta_pages_zeroed",
                                                    [](const std::string& p) {
                                                      // Opening for input and output keeps the file's
                                                      // length; only the first 8192 bytes are overwritten
                                                      // with zeros.
                                                      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
                                                      std::string zeros(8192, '\0');
                                                      f.write(zeros.data(), zeros.size());
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
