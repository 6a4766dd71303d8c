// The Windows layer's network adapters and its three interface counters,
// over the platform interface; times and sleeps come from the
// clock-and-sleeper seam.
#include <fmt/format.h>
#include <iostream>

#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::Windows {

namespace {

using system_log::errorText;
using system_log::logger;

// Each use asks the getter again, so no reference is kept between calls and a replaced platform is
// seen from the next call on.
windows::Platform& os() { return windows::platform(); }

// Serves both as the number of slots asked for and as the length forced on the result, so the two
// cannot drift apart.
constexpr std::size_t kAdapterSlots = 10;

// The platform's description bytes (ANSI code page, up to the first zero).
std::string descriptionText(const std::string& bytes) {
  return common::subprocess::decodeOutput(bytes.substr(0, bytes.find('\0')), "CP1252");
}

// Code points of UTF-8 text; a byte that starts no valid sequence stands
// for itself.
std::u32string codePoints(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many continuation bytes follow, and the shifted mask strips its
    // length bits. For 0xC3 0xA9, extra is 1, the mask is 0x1F, the lead gives 3, and (3 << 6) |
    // 0x29 makes 0xE9.
    const int extra = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
    char32_t cp = extra == 0 ? lead : lead & (0x3f >> extra);
    // The last continuation byte must lie inside the text, so a sequence cut off at the end is
    // rejected before anything past it is read. For a single byte the test always holds.
    bool valid = i + static_cast<std::size_t>(extra) < text.size() + (extra ? 0 : 1);
    for (int k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (next & 0x3f);
    }
    if (!valid) {
      // Just one byte is consumed here, so the bytes after a bad lead are examined again as
      // possible starts of their own.
      out += lead;
      ++i;
      continue;
    }
    out += cp;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// Characters in matching blocks: the longest common run (earliest in `a`,
// then in `b`), then the same on both sides of it.
std::size_t matchingCharacters(const std::u32string& a, std::size_t alo, std::size_t ahi, const std::u32string& b,
                               std::size_t blo, std::size_t bhi) {
  if (alo >= ahi || blo >= bhi) return 0;
  std::size_t bestI = alo, bestJ = blo, bestSize = 0;
  // previous[x] / current[x]: the length of the common run ending at
  // a[i-1] / a[i] and b[blo + x - 1].
  std::vector<std::size_t> previous(bhi - blo + 1, 0), current(bhi - blo + 1, 0);
  // Two rows suffice because a run ending at a[i] and b[j] extends the one ending at a[i-1] and
  // b[j-1]. Slot 0 stays 0 in both rows and stands for the column before blo; the other slots are
  // overwritten on each pass, so the swap needs no clearing.
  for (std::size_t i = alo; i < ahi; ++i) {
    for (std::size_t j = blo; j < bhi; ++j) {
      const std::size_t k = a[i] == b[j] ? previous[j - blo] + 1 : 0;
      current[j - blo + 1] = k;
      if (k > bestSize) {
        bestSize = k;
        bestI = i + 1 - k;
        bestJ = j + 1 - k;
      }
    }
    std::swap(previous, current);
  }
  if (bestSize == 0) return 0;
  // Text before the run is paired with text before it, and text after with text after, so blocks
  // never cross. For "abcd" and "bcde" the run is "bcd" and neither side has a pair left, which
  // gives 3.
  return bestSize + matchingCharacters(a, alo, bestI, b, blo, bestJ) +
         matchingCharacters(a, bestI + bestSize, ahi, b, bestJ + bestSize, bhi);
}

std::string ratioText(double ratio) { return Value(ratio).str(); }

// The candidate most similar to `wanted`: strictly better than every
// earlier one and better than 0.
std::optional<std::pair<std::string, double>> chooseInterface(const std::string& wanted,
                                                              const std::vector<std::string>& candidates) {
  std::optional<std::pair<std::string, double>> chosen;
  double best = 0.0;
  for (const auto& candidate : candidates) {
    // The candidate goes first, and the order matters: ties between equally long runs are settled
    // by position in the first text, which can change the total.
    const double ratio = similarityRatio(candidate, wanted);
    logger().info(fmt::format("NetworkPerformanceCounter: searching for interface '{}', got interface '{}', match "
                              "ratio: {}",
                              wanted, candidate, ratioText(ratio)));
    if (ratio > best) {
      best = ratio;
      chosen = std::make_pair(candidate, ratio);
    }
  }
  return chosen;
}

std::vector<windows::InterfaceRow> interfaceTable() { return os().getIfTable(kMAX_INTERFACES); }

}  // namespace

// Twice the matching characters over the sum of both lengths, from 0 to 1, counted in code points
// rather than bytes. "abcd" and "bcde" give 2 * 3 / 8 = 0.75.
double similarityRatio(std::string_view a, std::string_view b) {
  const std::u32string left = codePoints(a);
  const std::u32string right = codePoints(b);
  const std::size_t total = left.size() + right.size();
  // Two empty texts count as equal, which also avoids dividing by zero.
  if (total == 0) return 1.0;
  return 2.0 * static_cast<double>(matchingCharacters(left, 0, left.size(), right, 0, right.size())) /
         static_cast<double>(total);
}

std::vector<windows::AdapterSlot> getNetworkInterfaces() {
  try {
    std::vector<windows::AdapterSlot> slots = os().getAdaptersInfo(kAdapterSlots);
    // A shorter answer is padded with default slots and a longer one is cut, so callers always get
    // kAdapterSlots entries.
    slots.resize(kAdapterSlots);
    for (auto& slot : slots) {
      slot.description = descriptionText(slot.description);
      slot.gatewayAddress = descriptionText(slot.gatewayAddress);
    }
    return slots;
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to get network interfaces: {}", errorText(e)), e);
    throw RuntimeError("Failed to get network interfaces: " + errorText(e));
  }
}

std::optional<std::string> getDefaultNetworkInterfaceName() {
  for (const auto& slot : getNetworkInterfaces()) {
    // Slot order decides: the first adapter with a gateway text wins, even if later ones have one
    // too.
    if (!slot.gatewayAddress.empty()) return slot.description;
  }
  return std::nullopt;
}

// ---- the counters' common part ----

NetworkCounterBase::~NetworkCounterBase() { join(); }

// Returns a copy made under the lock, because the sampling thread may replace the name while
// another thread asks for it.
std::string NetworkCounterBase::interfaceName() const {
  std::lock_guard lock(interfaceMutex_);
  return interface_;
}

void NetworkCounterBase::setInterface(std::string name) {
  std::lock_guard lock(interfaceMutex_);
  interface_ = std::move(name);
}

// Nothing may escape the thread function, since that would terminate the program. An error
// therefore ends the sampling with a line on stderr, and the rates keep their last values. Call it
// once per counter: assigning over a thread that is still joinable also terminates.
void NetworkCounterBase::startThread(std::function<void()> body) {
  thread_ = std::thread([body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      std::cerr << errorText(e) << std::endl;
    } catch (...) {
      std::cerr << "Unknown error while sampling network interface" << std::endl;
    }
  });
}

// The stop request has to come before the wait, because the sampling loops run until stopped_ is
// set. The joinable check lets a derived destructor and the base destructor both call this.
void NetworkCounterBase::join() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void NetworkCounterBase::record(std::uint64_t in, std::uint64_t out) {
  const double now = common::clock()->monotonic();
  const double elapsed = lastTime_ ? now - *lastTime_ : 1.0;
  const auto rate = [&](std::uint64_t count, std::uint64_t last, std::atomic<double>& target) {
    // A previous count of 0 is no baseline, and a clock that has not advanced cannot be divided
    // by; in both cases the old rate stays.
    if (last == 0 || elapsed <= 0) return;
    // Converting before subtracting keeps a counter that went backwards from wrapping to a huge
    // unsigned number; it yields 0 instead. From 1000 to 4000 in 2 seconds gives 1500 per second.
    const double value = (static_cast<double>(count) - static_cast<double>(last)) / elapsed;
    target = value < 0 ? 0.0 : value;
  };
  rate(in, lastIn_, bytesIn_);
  rate(out, lastOut_, bytesOut_);
  lastIn_ = in;
  lastOut_ = out;
  lastTime_ = now;
}

// ---- interface table ----

NetworkPerformanceCounter::NetworkPerformanceCounter(const Value& interfaceName) {
  const std::string wanted = common::forceUnicode(interfaceName);
  // The match is made on the caller's thread, so an empty table or an unknown name throws before
  // any thread exists.
  const auto rows = interfaceTable();
  if (rows.empty()) {
    throw RuntimeError("No network interfaces found while searching for interface '" + wanted + "'");
  }
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(descriptionText(row.description));
  const auto chosen = chooseInterface(wanted, names);
  if (!chosen) throw ValueError("Network interface '" + wanted + "' not found");
  logger().info(fmt::format("NetworkPerformanceCounter: using interface '{}' match ratio ({})", chosen->first,
                            ratioText(chosen->second)));
  setInterface(chosen->first);
  startThread([this, name = chosen->first] {
    while (!stopped_) {
      // If the interface has left the table, both counts stay 0. record() then sets a nonzero rate
      // to 0, and the first sample after its return serves just as a new baseline.
      std::uint64_t in = 0, out = 0;
      for (const auto& row : interfaceTable()) {
        if (descriptionText(row.description) != name) continue;
        in = row.inOctets;
        out = row.outOctets;
        break;
      }
      record(in, out);
      common::clock()->sleep(1.0);
    }
  });
}

// Joins here, before the object's parts go away, because the thread body holds `this`.
NetworkPerformanceCounter::~NetworkPerformanceCounter() { join(); }

// ---- management instrumentation ----

NetworkPerformanceCounterWMI::NetworkPerformanceCounterWMI(const Value& interfaceName) {
  // Holds the requested name until the thread has found a better match, and for good if it finds
  // none.
  setInterface(common::forceUnicode(interfaceName));
  startThread([this] {
    // COM is set up per thread, so the matching runs here too and not in the constructor. It
    // stands outside the try block: if it fails, there is nothing to uninitialize.
    os().coInitialize();
    try {
      try {
        std::vector<std::string> names;
        for (const auto& instance : os().wmiNetworkInterfaces()) names.push_back(instance.name);
        if (const auto chosen = chooseInterface(this->interfaceName(), names)) {
          logger().info(fmt::format("NetworkPerformanceCounter: using interface '{}' match ratio ({})",
                                    chosen->first, ratioText(chosen->second)));
          setInterface(chosen->first);
        }
      } catch (const std::exception& e) {
        // A failed search is not fatal; sampling goes on with the name as requested.
        logger().error(errorText(e), e);
      }
      const std::string name = this->interfaceName();
      while (!stopped_) {
        std::optional<windows::WmiInterfaceData> found;
        for (const auto& instance : os().wmiNetworkInterfaces()) {
          if (instance.name == name) found = instance;
        }
        // Unlike the table-based counter, a vanished interface ends the sampling here.
        if (!found) throw RuntimeError("No performance data for network interface '" + name + "'");
        record(found->bytesReceived, found->bytesSent);
        common::clock()->sleep(1.0);
      }
    } catch (...) {
      try {
        os().coUninitialize();
      } catch (...) {
      }
      throw;
    }
    try {
      os().coUninitialize();
    } catch (...) {
    }
  });
}

NetworkPerformanceCounterWMI::~NetworkPerformanceCounterWMI() { join(); }

// ---- performance counters ----

NetworkPerformanceCounterPDH::NetworkPerformanceCounterPDH(const Value& interfaceName) {
  const std::string wanted = common::forceUnicode(interfaceName);
  // Windows translates counter names, so the English ones must be turned into local ones before
  // they can appear in a path.
  const std::string object = os().pdhLocalizedName("Network Interface");
  const std::string inName = os().pdhLocalizedName("Bytes In/sec");
  const std::string outName = os().pdhLocalizedName("Bytes Sent/sec");
  const auto items = os().pdhEnumObjectItems(object, windows::kPERF_DETAIL_WIZARD);
  const auto chosen = chooseInterface(wanted, items.instances);
  if (chosen) {
    List counters;
    for (const auto& counter : items.counters) counters.push_back(Value(counter));
    logger().info(fmt::format("NetworkPerformanceCounter: using interface '{}' match ratio ({}) with available "
                              "counters: {}",
                              chosen->first, ratioText(chosen->second), Value(std::move(counters)).str()));
    setInterface(chosen->first);
  }
  const std::string instance = chosen ? chosen->first : std::string();
  // Released here when the constructor fails, else by the sampling thread.
  const auto release = [this] {
    // Each handle is taken out of its member before the call, so none can be released twice. The
    // counters go before the query that holds them.
    if (inCounter_) os().pdhRemoveCounter(*std::exchange(inCounter_, std::nullopt));
    if (outCounter_) os().pdhRemoveCounter(*std::exchange(outCounter_, std::nullopt));
    if (query_) os().pdhCloseQuery(*std::exchange(query_, std::nullopt));
  };
  try {
    query_ = os().pdhOpenQuery();
    bytesInPerSecondCounter = os().pdhMakeCounterPath({object, instance, -1, inName});
    bytesOutPerSecondCounter = os().pdhMakeCounterPath({object, instance, -1, outName});
    try {
      inCounter_ = os().pdhAddCounter(*query_, bytesInPerSecondCounter);
    } catch (const std::exception& e) {
      throw RuntimeError(fmt::format("Failed to add inCounterHandle {}->{}: {}", object, inName, errorText(e)));
    }
    try {
      outCounter_ = os().pdhAddCounter(*query_, bytesOutPerSecondCounter);
    } catch (const std::exception& e) {
      throw RuntimeError(fmt::format("Failed to add outCounterHandle {}->{}: {}", object, outName, errorText(e)));
    }
  } catch (...) {
    // The destructor of a half-built object does not run, so the handles are released here; a
    // failure in doing so must not replace the first error.
    try {
      release();
    } catch (...) {
    }
    throw;
  }
  startThread([this, release] {
    try {
      while (!stopped_) {
        // The values are already rates, so ten readings 0.1 seconds apart are averaged and stored
        // without record(): a sum of 12000 gives 1200. The stop flag is checked between rounds, so
        // join() can wait about a second.
        std::int64_t inSum = 0, outSum = 0;
        for (int reading = 0; reading < 10; ++reading) {
          os().pdhCollectQueryData(*query_);
          inSum += os().pdhGetFormattedCounterValue(*inCounter_, windows::kPDH_FMT_LONG);
          outSum += os().pdhGetFormattedCounterValue(*outCounter_, windows::kPDH_FMT_LONG);
          common::clock()->sleep(0.1);
        }
        bytesIn_ = static_cast<double>(inSum) / 10.0;
        bytesOut_ = static_cast<double>(outSum) / 10.0;
      }
    } catch (...) {
      release();
      throw;
    }
    release();
  });
}

// The thread must be finished before the query and counter members it uses are destroyed.
NetworkPerformanceCounterPDH::~NetworkPerformanceCounterPDH() { join(); }

}  // namespace zuvo::legacy::Windows
