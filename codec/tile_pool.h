// Runs the independent jobs of one tile row on a fixed set of workers (the caller's thread is one).
#ifndef KORVANTA_CODEC_TILE_POOL_H
#define KORVANTA_CODEC_TILE_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvanta {

class TilePool {
 public:
  // job(jobIndex, workerIndex) returns false on failure.
  using Job = std::function<bool(uint32_t, uint32_t)>;

  // threads: 0 = all cores, 1 = the caller's thread only.
  explicit TilePool(uint32_t threads);
  ~TilePool();
  TilePool(const TilePool&) = delete;
  TilePool& operator=(const TilePool&) = delete;

  uint32_t workers() const { return workerCount_; }
  // Runs jobs 0..count-1 and returns when all are done; false if any failed.
  bool Run(uint32_t count, const Job& job);

  static uint32_t ResolveThreads(uint32_t threads);

 private:
  void WorkerLoop(uint32_t workerIndex);
  void Drain(uint32_t workerIndex);

  uint32_t workerCount_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const Job* job_ = nullptr;
  std::atomic<uint32_t> jobCount_{0};
  std::atomic<uint32_t> next_{0};
  std::atomic<bool> failed_{false};
  uint32_t busy_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

}  // namespace korvanta

#endif
