// The main of the main window's test programs: the client's own application
// object, so that exceptions of event handlers are handled as in the program.
#include <gtest/gtest.h>

#include "appexception.h"

int main(int argc, char** argv) {
  tessel::TApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
