// tesselupgrade <client process identifier> <update file name>
#include "unitmain.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tessel::upgrader::RunUpgrader(argc, argv, args);
}
