// Byte progress of one archive operation, and its listeners.
//
// Listeners are called synchronously on the thread that does the work, at
// most once per notification interval (0.5 s) and only when the percentage
// changed. Registration, removal and notification hold the progress
// object's own lock; listeners are not owned and must outlive their
// registration.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace zuvo::common::package {

class ArchiveProgress;

class ArchiveProgressListener {
 public:
  virtual ~ArchiveProgressListener() = default;
  virtual void progress_changed(ArchiveProgress& progress) { (void)progress; }
};

class ArchiveProgress {
 public:
  /// Seconds on a monotonic scale; injectable for tests.
  using Clock = std::function<double()>;

  explicit ArchiveProgress(std::int64_t total = 100, std::int64_t completed = 0, Clock clock = {});
  ArchiveProgress(const ArchiveProgress&) = delete;
  ArchiveProgress& operator=(const ArchiveProgress&) = delete;

  std::int64_t total() const { return total_; }
  std::int64_t completed() const { return completed_; }
  /// completed x 100 / total to two decimals; 1.0 when total <= 0.
  double percent_completed() const { return percent_; }
  double notify_interval() const { return interval_; }

  /// Sets the total without a notification (the percentage is computed anew).
  void set_total(std::int64_t total);
  /// completed := min(count, total); notifies as the class comment says.
  void set_completed(std::int64_t count);
  void advance(std::int64_t amount) { set_completed(completed_ + amount); }

  void register_progress_listener(ArchiveProgressListener* listener);
  void unregister_progress_listener(ArchiveProgressListener* listener);

 private:
  void update_percent();

  std::int64_t total_;
  std::int64_t completed_ = 0;
  double percent_ = 0.0;
  double last_notification_ = 0.0;
  bool notified_ = false;
  double interval_ = 0.5;
  Clock clock_;
  std::mutex lock_;
  std::vector<ArchiveProgressListener*> listeners_;
};

/// Counts the bytes read from one stream of known size into a progress:
/// growth above 1,000,000 bytes since the last report is reported at once,
/// the rest (size minus the last reported position) when the wrapper is
/// released. Without a progress it counts nothing.
class ProgressFileWrapper {
 public:
  ProgressFileWrapper(ArchiveProgress* progress, std::int64_t size) : progress_(progress), size_(size) {}
  ProgressFileWrapper(const ProgressFileWrapper&) = delete;
  ProgressFileWrapper& operator=(const ProgressFileWrapper&) = delete;
  ~ProgressFileWrapper() { release(); }

  /// Records that `n` more bytes were read.
  void count(std::int64_t n);
  /// Reports the rest; later calls do nothing.
  void release();

 private:
  ArchiveProgress* progress_;
  std::int64_t size_;
  std::int64_t position_ = 0;
  std::int64_t reported_ = 0;
  bool released_ = false;
};

}  // namespace zuvo::common::package
