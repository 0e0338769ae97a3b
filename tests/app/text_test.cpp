/*
 * Feeds validUtf8 a table of good and ill-formed byte strings and compares the whole result, so
 * both the kept text and the number of replacement marks count.
 */
#include "text.h"

#include <gtest/gtest.h>

using namespace tavrel;

TEST(ValidUtf8, KeepsGoodTextAndReplacesEachIllFormedPart) {
  const std::string r = "\uFFFD";
  struct Case {
    const char* name;
    std::string in, want;
  };
  // A cut-off but valid start such as E6 9D becomes one mark; E0 80 becomes two, since 80 cannot
  // follow E0.
  const Case cases[] = {
      {"ascii and CJK", "Tokyo 东京 01 🚀", "Tokyo 东京 01 🚀"},
      {"empty", "", ""},
      {"legacy double-byte name", "\xB6\xAB\xBE\xA9 02", r + r + r + r + " 02"},
      {"bytes that never start UTF-8", "\xFF\xFE", r + r},
      {"overlong slash", "a\xC0\xAF" "b", "a" + r + r + "b"},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated at the end", "\xE6\x9D", r},
      {"truncated before ASCII", "\xF0\x9F\x98x", r + "x"},
      {"lead byte then a bad second", "\xE0\x80", r + r},
      {"NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUtf8(c.in), c.want) << c.name;
  }
}
