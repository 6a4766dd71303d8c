#include "zuvocommon/system/raw_tty.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {

struct raw_tty::Saved {
  termios attributes{};
};

raw_tty::raw_tty() : saved_(std::make_unique<Saved>()) {
  if (::tcgetattr(STDIN_FILENO, &saved_->attributes) != 0) OSError::raiseFromErrno(errno, "<stdin>");
  termios raw = saved_->attributes;
  ::cfmakeraw(&raw);
  // Output stays as it was: line feeds still return the carriage.
  raw.c_oflag = saved_->attributes.c_oflag;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Keys typed before the switch stay to be read.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) OSError::raiseFromErrno(errno, "<stdin>");
}

raw_tty::~raw_tty() { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->attributes); }

}  // namespace zuvo::common
