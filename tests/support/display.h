#pragma once
// The X display for window and capture tests. Each test program gets an Xvfb of its own when
// one can be started, so programs run side by side never see each other's windows.
#include <gtest/gtest.h>

namespace support {

// Starts the private display on first use (it ends with the program); true when DISPLAY is set.
bool haveDisplay();
// True when the run is a CI run (CI=true), where a missing display is a failure.
bool inCi();

}  // namespace support

// Skips the test without a display, or fails it under CI.
#define REQUIRE_DISPLAY()                                                    \
  do {                                                                       \
    if (!::support::haveDisplay()) {                                         \
      if (::support::inCi()) FAIL() << "no X display (Xvfb missing under CI)"; \
      GTEST_SKIP() << "no X display";                                        \
    }                                                                        \
  } while (0)
