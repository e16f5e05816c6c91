// A private X server (Xvfb) for tests of the real window.
#pragma once

#include <sys/types.h>

#include <string>

namespace vapptest {

class Xvfb {
 public:
  // Starts Xvfb on the first free display number from 90 on; available()
  // is false (with why()) when Xvfb is missing or did not come up. With a
  // `dpi` the screen is 2560x1600 at that resolution and keeps what clients
  // set on it (root window properties such as the desktop's resources) when
  // they disconnect; without, 1024x768 at Xvfb's own.
  explicit Xvfb(int dpi = 0);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool available() const { return pid_ > 0; }
  const std::string& why() const { return why_; }
  std::string display() const { return ":" + std::to_string(number_); }

 private:
  pid_t pid_ = -1;
  int number_ = 0;
  std::string why_;
};

}  // namespace vapptest
