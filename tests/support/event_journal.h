// Small synchronisation aids for tests whose events arrive on other threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qxtest {

// What happened, in order, when and on which thread.
template <typename T>
class EventJournal {
 public:
  struct Entry {
    T value;
    std::chrono::steady_clock::time_point at;
    std::thread::id thread;
  };

  void add(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({std::move(value), std::chrono::steady_clock::now(), std::this_thread::get_id()});
    changed_.notify_all();
  }
  // Waits until `count` entries are in; false after the limit.
  bool wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entries_.size() >= count; });
  }
  std::vector<T> values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<T> out;
    for (const auto &e : entries_) out.push_back(e.value);
    return out;
  }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// Holds the threads that pass it until it is opened.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_entered(size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return entered_ >= count; });
  }
  size_t entered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  size_t entered_ = 0;
  bool open_ = false;
};

}  // namespace qxtest
