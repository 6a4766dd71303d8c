// The parts of the updater's transfers that tests reach directly: the
// range fetcher of zsync transfers and the guard that abandons a local
// analysis that would take too long.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "blockmend/patcher.hpp"

namespace zuvo::common::http {
class HttpSession;
}

namespace zuvo::utils::update_packages {

/// Fetches the remote blocks of a zsync transfer through a repository's
/// session (its proxy, credentials, client certificate and verification),
/// up to 100 ranges a request, reading with a time-out of 28800 seconds.
class SessionRangePatcher : public blockmend::HTTPPatcher {
 public:
  static constexpr std::size_t kMaxRangesPerRequest = 100;
  static constexpr double kReadTimeout = 28800;

  SessionRangePatcher(common::http::HttpSession& session, std::string url,
                      std::vector<blockmend::PatchInstruction> instructions, int target_fd,
                      std::map<std::string, std::string> headers);

 protected:
  std::pair<int, blockmend::CaseInsensitiveDict> _send_request() override;

 private:
  common::http::HttpSession& session_;
};

/// The progress callback of the local analysis: keeps a smoothed rate
/// (the integer part of 0.7 x previous + 0.3 x current, in bytes per
/// second, time from the clock seam) and asks to stop once 5,000,000 bytes
/// are analysed at less than 1,000,000 bytes per second.
class ZsyncAnalysisGuard {
 public:
  static constexpr std::uint64_t kMinPosition = 5000000;
  static constexpr std::int64_t kMinRate = 1000000;

  ZsyncAnalysisGuard();
  /// True asks the analysis to stop.
  bool operator()(std::uint64_t position, std::uint64_t total);
  std::int64_t rate() const { return rate_; }

 private:
  double lastTime_;
  std::uint64_t lastPosition_ = 0;
  std::int64_t rate_ = 0;
};

}  // namespace zuvo::utils::update_packages
