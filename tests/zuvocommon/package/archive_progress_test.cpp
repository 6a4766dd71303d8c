/*
 * Checks how archive progress turns byte counts into percentages and calls to listeners, with a
 * clock the tests move by hand so that no test has to wait.
 */
#include "zuvocommon/package/archive_progress.hpp"

#include <gtest/gtest.h>

namespace pkg = zuvo::common::package;

namespace {

struct Recorder : pkg::ArchiveProgressListener {
  std::vector<double> seen;
  void progress_changed(pkg::ArchiveProgress& p) override { seen.push_back(p.percent_completed()); }
};

TEST(ArchiveProgress, ChangesWithinHalfASecondNotifyOnce) {
  double now = 100.0;
  pkg::ArchiveProgress progress(1000, 0, [&] { return now; });
  Recorder r;
  progress.register_progress_listener(&r);
  progress.register_progress_listener(&r);  // kept once
  progress.set_completed(100);
  now += 0.2;
  progress.set_completed(200);  // too soon
  now += 0.4;
  progress.set_completed(200);  // same percentage
  // More than half a second has passed since the notice at 10 percent, and 250 of 1000 gives 25.0,
  // a new percentage, so the listener hears of it.
  progress.advance(50);
  EXPECT_EQ(r.seen, (std::vector<double>{10.0, 25.0}));
  progress.set_completed(5000);
  EXPECT_EQ(progress.completed(), 1000);
  progress.unregister_progress_listener(&r);
  progress.unregister_progress_listener(&r);
}

TEST(ArchiveProgress, PercentageRulesAndZeroTotal) {
  EXPECT_EQ(pkg::ArchiveProgress(0).percent_completed(), 1.0);
  pkg::ArchiveProgress p(3);
  p.set_completed(1);
  EXPECT_EQ(p.percent_completed(), 33.33);
}

TEST(ProgressFileWrapper, ReportsGrowthAboveAMillionAndTheRestAtRelease) {
  double now = 0;
  // Each reading moves the clock on by a second, so the half-second rule holds nothing back here.
  pkg::ArchiveProgress progress(3'000'000, 0, [&] { return now += 1.0; });
  {
    pkg::ProgressFileWrapper w(&progress, 2'500'000);
    w.count(600'000);
    EXPECT_EQ(progress.completed(), 0);
    w.count(600'000);
    EXPECT_EQ(progress.completed(), 1'200'000);
  }
  EXPECT_EQ(progress.completed(), 2'500'000);
}

}  // namespace
