// The main of the dialog tests: a widget application (offscreen) and an
// empty language folder, so that every text is the built-in one unless a
// test writes its own language file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include "languagefile.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QTemporaryDir langDir;
  tessel::SetLanguageFolder(langDir.path().toStdString());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
