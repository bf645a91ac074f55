#include "host/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/test_dir.h"

namespace {

using namespace zoq::host;

// A name is refused as a repeat exactly when same_name matches it with one seen before.
TEST(HostNames, NameSetRefusesARepeatInAnyCase) {
  const std::vector<std::string> names = {"X1", "x1", "Item_10", "ITEM_10", "item_1", "_a", "_A", "b"};
  for (size_t j = 0; j < names.size(); ++j) {
    name_set set;
    for (size_t k = 0; k < j; ++k) set.insert(names[k]);
    bool repeat = false;
    for (size_t k = 0; k < j; ++k) repeat = repeat || same_name(names[k], names[j]);
    EXPECT_EQ(set.insert(names[j]), !repeat) << names[j];
  }
  // The last of many distinct names is still compared with the first.
  name_set many;
  for (int k = 0; k < 30000; ++k) ASSERT_TRUE(many.insert("V" + std::to_string(k)));
  EXPECT_FALSE(many.insert("v0"));
}

TEST(HostCsv, NamesThatCouldLeaveTheDirectoryAreRefused) {
  for (const char* bad : {"", "../x", "a/b", "/etc/passwd", ".hidden", "a.b", "a b", "1abc", "x\\y",
                          "abcdefghijabcdefghijabcdefghijabc"})
    EXPECT_FALSE(valid_data_set_name(bad)) << bad;
  for (const char* good : {"a", "_x", "Data_2", "abcdefghijabcdefghijabcdefghijab"})
    EXPECT_TRUE(valid_data_set_name(good)) << good;
}

}  // namespace
