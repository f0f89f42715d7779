/*
 * Checks baseName against a table of paths that mix slashes, backslashes, drive letters and share
 * prefixes.
 */
#include "tamsevo/base/program_name.h"

#include <gtest/gtest.h>

namespace tamsevo {
namespace {

TEST(BaseNameTest, Cases) {
  struct Case {
    const char* path;
    const char* base;
  };
  // Trailing separators are dropped, so "dir/sub/" gives "sub". When nothing remains after the
  // drive or share, the result is a backslash, even for "/".
  const Case cases[] = {
      {"", "."},
      {"tamsevo", "tamsevo"},
      {"./build/tamsevo", "tamsevo"},
      {"/usr/local/bin/tamsevo", "tamsevo"},
      {"dir/sub/", "sub"},
      {"a\\b/c.exe", "c.exe"},
      {"C:\\Tools\\tamsevo.exe", "tamsevo.exe"},
      {"C:tamsevo.exe", "tamsevo.exe"},
      {"C:\\", "\\"},
      {"\\\\server\\share\\bin\\t.exe", "t.exe"},
      {"//server/share/t.exe", "t.exe"},
      {"\\\\server\\share", "\\"},
      {"\\\\?\\C:\\x.exe", "x.exe"},
      {"/", "\\"},
      {"\\\\\\", "\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(baseName(c.path), c.base) << "path " << c.path;
  }
}

}  // namespace
}  // namespace tamsevo
