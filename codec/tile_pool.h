// Runs the independent jobs of tile rows on a fixed set of workers (the caller's thread is one). A
// caller may queue the next tile row before the current one is finished, so that no worker waits at
// the end of a row while the caller reads or writes.
#ifndef KORVANTA_CODEC_TILE_POOL_H
#define KORVANTA_CODEC_TILE_POOL_H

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
  // Batches queued and not yet waited for, at most.
  static constexpr uint32_t kMaxOpen = 2;

  // threads: 0 = all cores, 1 = the caller's thread only.
  explicit TilePool(uint32_t threads);
  ~TilePool();
  TilePool(const TilePool&) = delete;
  TilePool& operator=(const TilePool&) = delete;

  uint32_t workers() const { return workerCount_; }

  // Queues jobs 0..count-1 of a batch (the pool keeps a copy of job); false when kMaxOpen batches are
  // already open.
  bool Post(uint32_t count, Job job);
  // Runs queued jobs on the caller's thread, oldest batch first, until the oldest open batch is
  // complete, and closes it; false if any of its jobs failed or no batch is open.
  bool WaitOldest();
  // Lets the open batches finish without running their jobs not yet started, and closes them: a
  // caller that gives up waits for the jobs still using its buffers. stopped, when given, runs once
  // no further job can start and before the running ones are waited for (it may release them).
  void Drain(const std::function<void()>& stopped = nullptr);
  // Post and WaitOldest, with no other batch open.
  bool Run(uint32_t count, Job job);

  static uint32_t ResolveThreads(uint32_t threads);

 private:
  struct Batch {
    Job job;
    int64_t id = -1;
    uint32_t count = 0;
    uint32_t next = 0;  // next job to hand out
    uint32_t done = 0;  // jobs finished
    bool failed = false;
  };

  // Under the lock: the oldest open batch (with a job still to hand out if withWork), or nullptr.
  Batch* Oldest(bool withWork);
  // Runs jobs until target is complete, then closes it; false if any of its jobs failed.
  bool Finish(std::unique_lock<std::mutex>& lock, Batch& target);
  // Runs job i of b with the lock released, then records it.
  void RunOne(std::unique_lock<std::mutex>& lock, Batch& b, uint32_t i, uint32_t workerIndex);
  void WorkerLoop(uint32_t workerIndex);

  uint32_t workerCount_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_;  // a job was queued, or the pool stops
  std::condition_variable done_;  // a job finished
  Batch open_[kMaxOpen];          // open batches, oldest first, each slot empty when its id is -1
  int64_t nextId_ = 0;
  bool stop_ = false;
};

}  // namespace korvanta

#endif
