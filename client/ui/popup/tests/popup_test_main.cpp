// The main of the pop-up window's tests: a fixed date (2026-05-06 12:00 in
// the zone the tests run in, which CTest varies) so local days and times are
// known, the scripted device SDK in place of the real one (no worker ever
// reaches the network), and a QApplication for the widgets.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <ctime>

#include <cstdio>
#include <optional>
#include <string>

#include "clock.h"
#include "tracelog.h"
#include "popup_test_clock.h"
#include "scripted_sdk.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  FixedDateClock clock;
  tessel::ScopedClock useClock(clock);
  scripted::Sdk sdk;
  // Devices answer set-ups at once.
  sdk.setupReply = [](const std::string&) { return std::optional<std::string>("{\"Result\":0}"); };
  // POPUP_TEST_TRACE=1 shows the trace lines.
  if (std::getenv("POPUP_TEST_TRACE"))
    tessel::SetTraceSink([](const std::string& m, int) { std::fprintf(stderr, "%s\n", m.c_str()); });
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
