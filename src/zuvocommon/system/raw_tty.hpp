// A scope that puts the terminal of standard input into raw mode: bytes
// arrive one by one, without echo, line editing or signal keys. The saved
// attributes come back when the scope ends, also when it ends by an error.
#pragma once

#include <memory>

namespace zuvo::common {

class raw_tty {
 public:
  /// Throws OSError ("[Errno 25] Inappropriate ioctl for device") when
  /// standard input is no terminal.
  raw_tty();
  ~raw_tty();
  raw_tty(const raw_tty&) = delete;
  raw_tty& operator=(const raw_tty&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace zuvo::common
