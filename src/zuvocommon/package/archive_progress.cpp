/*
 * Turns byte counts into a rounded percentage and tells registered listeners when it changes.
 * Reads flow from count() and release() through advance() into set_completed(), which throttles
 * the calls. The lock covers only the listener list, so the counters belong to one working thread.
 */
#include "zuvocommon/package/archive_progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zuvo::common::package {

namespace {
double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

ArchiveProgress::ArchiveProgress(std::int64_t total, std::int64_t completed, Clock clock)
    : total_(total), completed_(completed), clock_(clock ? std::move(clock) : Clock(monotonicSeconds)) {
  update_percent();
}

void ArchiveProgress::update_percent() {
  // Scaling by 100 again before rounding keeps two decimals: 1 of 3 gives 3333.33, then 3333, then
  // 33.33.
  percent_ = total_ <= 0 ? 1.0 : std::round(static_cast<double>(completed_) * 100.0 / static_cast<double>(total_) * 100.0) / 100.0;
}

void ArchiveProgress::set_total(std::int64_t total) {
  total_ = total;
  completed_ = std::min(completed_, total_);
  update_percent();
}

void ArchiveProgress::set_completed(std::int64_t count) {
  completed_ = std::min(count, total_);
  double before = percent_;
  update_percent();
  if (percent_ == before) return;
  double now = clock_();
  // A change within the interval is not queued; percent_ already holds it. notified_ lets the
  // first change through whatever the clock reads.
  if (notified_ && now - last_notification_ < interval_) return;
  last_notification_ = now;
  notified_ = true;
  // Held during the callbacks, so a listener must not register or unregister from
  // progress_changed().
  std::lock_guard guard(lock_);
  for (auto* listener : listeners_) listener->progress_changed(*this);
}

void ArchiveProgress::register_progress_listener(ArchiveProgressListener* listener) {
  std::lock_guard guard(lock_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void ArchiveProgress::unregister_progress_listener(ArchiveProgressListener* listener) {
  std::lock_guard guard(lock_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void ProgressFileWrapper::count(std::int64_t n) {
  position_ += n;
  if (progress_ && position_ - reported_ > 1'000'000) {
    progress_->advance(position_ - reported_);
    reported_ = position_;
  }
}

void ProgressFileWrapper::release() {
  if (released_) return;
  released_ = true;
  // Counts unread bytes too: size 1,500,000 with 1,200,000 reported advances by 300,000.
  if (progress_ && size_ > reported_) progress_->advance(size_ - reported_);
}

}  // namespace zuvo::common::package
