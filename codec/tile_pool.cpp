/*
 * Hands out the job indexes of up to two open batches under one mutex and runs the jobs with that
 * mutex released. Post fills a free slot and wakes the helpers; WaitOldest makes the caller work
 * too, until the oldest batch is done, and then frees the slot. Each posted batch therefore needs
 * a later WaitOldest or Drain.
 */
#include "codec/tile_pool.h"

namespace korvanta {

uint32_t TilePool::ResolveThreads(uint32_t threads) {
  if (threads == 0) {
    threads = std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
  }
  return threads > 64 ? 64 : threads;
}

TilePool::TilePool(uint32_t threads) : workerCount_(ResolveThreads(threads)) {
  try {
    for (uint32_t i = 1; i < workerCount_; ++i) threads_.emplace_back(&TilePool::WorkerLoop, this, i);
  } catch (...) {
    // Fewer helpers than asked for still gives a correct run.
  }
  // Helpers have indexes 1 and up and the caller has 0, so a job's workerIndex stays below
  // workerCount_ even when some threads could not start.
  workerCount_ = uint32_t(threads_.size()) + 1;
}

TilePool::~TilePool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

// Slots are reused, so age is read from id and not from the position in open_.
TilePool::Batch* TilePool::Oldest(bool withWork) {
  Batch* oldest = nullptr;
  for (Batch& b : open_)
    if (b.id >= 0 && (!withWork || b.next < b.count) && (oldest == nullptr || b.id < oldest->id)) oldest = &b;
  return oldest;
}

void TilePool::RunOne(std::unique_lock<std::mutex>& lock, Batch& b, uint32_t i, uint32_t workerIndex) {
  // The pointer stays valid without the lock: the batch cannot close, which clears its job, before
  // this index is counted in done.
  const Job* job = &b.job;
  const bool skip = b.failed;  // the batch has failed already: its remaining jobs are not run
  lock.unlock();
  bool ok = true;
  if (!skip) {
    try {
      ok = (*job)(i, workerIndex);
    } catch (...) {
      ok = false;
    }
  }
  lock.lock();
  if (!ok) b.failed = true;
  // Skipped jobs count as well, otherwise a failed batch would never complete.
  if (++b.done == b.count) done_.notify_all();
}

void TilePool::WorkerLoop(uint32_t workerIndex) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Batch* b = nullptr;
    work_.wait(lock, [&] { return stop_ || (b = Oldest(true)) != nullptr; });
    if (stop_) return;
    const uint32_t i = b->next++;
    RunOne(lock, *b, i, workerIndex);
  }
}

bool TilePool::Post(uint32_t count, Job job) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Batch& b : open_) {
    if (b.id >= 0) continue;
    b.job = std::move(job);
    b.id = nextId_++;
    b.count = count;
    b.next = 0;
    b.done = 0;
    b.failed = false;
    if (count != 0 && !threads_.empty()) work_.notify_all();
    return true;
  }
  return false;
}

bool TilePool::Finish(std::unique_lock<std::mutex>& lock, Batch& target) {
  while (target.done < target.count) {
    Batch* b = Oldest(true);
    if (b != nullptr) {
      const uint32_t i = b->next++;
      RunOne(lock, *b, i, 0);
    } else {
      done_.wait(lock);
    }
  }
  const bool ok = !target.failed;
  target.job = nullptr;
  target.id = -1;
  return ok;
}

bool TilePool::WaitOldest() {
  std::unique_lock<std::mutex> lock(mutex_);
  Batch* target = Oldest(false);
  return target != nullptr && Finish(lock, *target);
}

void TilePool::Drain(const std::function<void()>& stopped) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Makes RunOne count the jobs not yet started without calling them.
  for (Batch& b : open_) b.failed = true;
  if (stopped) {
    lock.unlock();
    stopped();
    lock.lock();
  }
  while (Batch* target = Oldest(false)) Finish(lock, *target);
}

// With an older batch open, WaitOldest would close that one instead.
bool TilePool::Run(uint32_t count, Job job) { return Post(count, std::move(job)) && WaitOldest(); }

}  // namespace korvanta
