// Tile pool: batches of jobs, two open at a time, waited for oldest first; failures and giving up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "codec/codec_internal.h"
#include "codec/tile_grid.h"
#include "codec/tile_pool.h"

namespace korvanta {
namespace {

TEST(TilePool, EveryJobOfEveryBatchRunsOnceWhileTheNextIsQueued) {
  for (uint32_t threads : {1u, 2u, 4u}) {
    TilePool pool(threads);
    const uint32_t rows = 9, jobs = 7;
    std::vector<std::atomic<int>> runs(rows * jobs);
    for (auto& r : runs) r = 0;
    auto queue = [&](uint32_t row) {
      return pool.Post(jobs, [&, row](uint32_t j, uint32_t w) {
        EXPECT_LT(w, pool.workers());
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (j % 3)));
        ++runs[row * jobs + j];
        return true;
      });
    };
    // The pattern of the drivers: row r + 1 is queued before row r is waited for.
    ASSERT_TRUE(queue(0));
    for (uint32_t r = 0; r < rows; ++r) {
      if (r + 1 < rows) {
        ASSERT_TRUE(queue(r + 1));
      }
      ASSERT_TRUE(pool.WaitOldest()) << threads << " threads, row " << r;
      for (uint32_t j = 0; j < jobs; ++j) {
        EXPECT_EQ(runs[r * jobs + j].load(), 1) << r << "/" << j;
      }
    }
    EXPECT_FALSE(pool.WaitOldest());  // nothing open
  }
}

TEST(TilePool, AtMostTwoBatchesAreOpen) {
  TilePool pool(1);
  auto nothing = [](uint32_t, uint32_t) { return true; };
  EXPECT_TRUE(pool.Post(3, nothing));
  EXPECT_TRUE(pool.Post(3, nothing));
  EXPECT_FALSE(pool.Post(3, nothing));
  EXPECT_TRUE(pool.WaitOldest());
  EXPECT_TRUE(pool.Post(0, nothing));  // an empty batch is complete at once
  EXPECT_TRUE(pool.WaitOldest());
  EXPECT_TRUE(pool.WaitOldest());
  EXPECT_FALSE(pool.WaitOldest());
}

TEST(TilePool, AFailedJobFailsItsBatchOnly) {
  for (uint32_t threads : {1u, 2u}) {
    TilePool pool(threads);
    std::atomic<int> secondRuns{0};
    ASSERT_TRUE(pool.Post(5, [](uint32_t j, uint32_t) {
      if (j == 2) throw std::runtime_error("job");  // an exception counts as a failure
      return j != 3;
    }));
    ASSERT_TRUE(pool.Post(4, [&](uint32_t, uint32_t) {
      ++secondRuns;
      return true;
    }));
    EXPECT_FALSE(pool.WaitOldest()) << threads;
    EXPECT_TRUE(pool.WaitOldest()) << threads;
    EXPECT_EQ(secondRuns.load(), 4);
  }
}

TEST(TilePool, DrainLetsRunningJobsFinishAndSkipsTheRest) {
  TilePool pool(2);
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::vector<std::atomic<int>> buffer(64);  // what the jobs write: must not be touched after Drain returns
  auto job = [&](uint32_t j, uint32_t) {
    ++started;
    while (!release) std::this_thread::yield();
    ++buffer[j];
    return true;
  };
  ASSERT_TRUE(pool.Post(32, job));
  ASSERT_TRUE(pool.Post(32, job));
  while (started.load() == 0) std::this_thread::yield();  // the helper holds one job; the caller none
  int startedWhenStopped = -1;
  pool.Drain([&] {
    startedWhenStopped = started.load();
    release = true;  // nothing new may start from here on
  });
  EXPECT_EQ(startedWhenStopped, 1);
  EXPECT_EQ(started.load(), 1);  // the job under way finished; none of the rest ran
  int written = 0;
  for (const std::atomic<int>& b : buffer) written += b.load();
  EXPECT_EQ(written, 1);
  EXPECT_FALSE(pool.WaitOldest());
  EXPECT_TRUE(pool.Run(3, [](uint32_t, uint32_t) { return true; }));  // the pool is usable again
}

// The workers a coding run gets: 0 asks for every core (the command's default), others as many as asked.
TEST(TilePool, CodingRunsTakeEveryCoreForZero) {
  const uint32_t cores = std::max(1u, std::min(64u, std::thread::hardware_concurrency()));
  const TileGrid grid = TileGrid::ForMemory(600, 300, false);
  const std::pair<uint32_t, uint32_t> cases[] = {{0, cores}, {1, 1}, {3, 3}};
  for (const auto& c : cases) {
    const WorkerSet set(grid, c.first, true, true);
    EXPECT_EQ(set.pool->workers(), c.second) << c.first;
    EXPECT_EQ(set.workers.size(), c.second) << c.first;
  }
}

}  // namespace
}  // namespace korvanta
