// The broken-down time of a date-time, apart from the other helpers so that
// builds without their POSIX calls share it.
#include <ctime>

#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::common {

std::tm toStructTm(const DateTime& d) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.minute;
  tm.tm_sec = d.second;
  return tm;
}

}  // namespace zuvo::common
