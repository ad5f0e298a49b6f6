#include "codec/tile_pool.h"

#include <new>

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
  workerCount_ = uint32_t(threads_.size()) + 1;
}

TilePool::~TilePool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void TilePool::Drain(uint32_t workerIndex) {
  for (;;) {
    const uint32_t i = next_.fetch_add(1);
    if (i >= jobCount_) return;
    if (failed_.load(std::memory_order_relaxed)) continue;
    bool ok = false;
    try {
      ok = (*job_)(i, workerIndex);
    } catch (...) {
      ok = false;
    }
    if (!ok) failed_.store(true);
  }
}

void TilePool::WorkerLoop(uint32_t workerIndex) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    ++busy_;
    lock.unlock();
    Drain(workerIndex);
    lock.lock();
    if (--busy_ == 0) done_.notify_all();
  }
}

bool TilePool::Run(uint32_t count, const Job& job) {
  failed_.store(false);
  if (threads_.empty()) {
    job_ = &job;
    jobCount_.store(count);
    next_.store(0);
    Drain(0);
    job_ = nullptr;
    return !failed_.load();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    jobCount_.store(count);
    next_.store(0);
    ++generation_;
  }
  wake_.notify_all();
  Drain(0);
  std::unique_lock<std::mutex> lock(mutex_);
  // Workers that woke for this generation finish before the job goes out of scope.
  done_.wait(lock, [&] { return busy_ == 0; });
  job_ = nullptr;
  return !failed_.load();
}

}  // namespace korvanta
