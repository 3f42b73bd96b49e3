// The main of test programs that need a QApplication (widgets and pictures)
// and so a UI thread with an event loop while their tests run.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
