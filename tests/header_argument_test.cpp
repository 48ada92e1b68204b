/*
 * Feeds ParseHeaderArgument strings of the form xres:yres:fps and checks the bool it returns and
 * the three numbers it writes through its reference arguments. The accepted strings are compared
 * number by number, while the refused ones are judged by the return value alone. The last test
 * does the reverse: it ignores the result and looks only at the numbers. Table rows carry a name
 * that is printed when a check fails.
 */
#include "tool/header_argument.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct AcceptCase {
  const char* name;
  std::string text;
  std::int32_t xres, yres, fps;
};

TEST(ParseHeaderArgument, Accepts) {
  const AcceptCase cases[] = {
      {"plain", "800:600:30", 800, 600, 30},
      {"plus signs", "+800:+600:+30", 800, 600, 30},
      {"blank before each number", " 800: 600: 30", 800, 600, 30},
      {"blank before each colon", "800 :600 :30", 800, 600, 30},
      {"other white space", "\t800:\n600:\r\v\f30", 800, 600, 30},
      {"leading zeros are decimal", "00800:0600:030", 800, 600, 30},
      {"units after numbers", "800px:600px:30fps", 800, 600, 30},
      {"further colons belong to fps", "800:600:30:5", 800, 600, 30},
      {"text after the first number", "800x600:30:1", 800, 30, 1},
      {"exponent is not read", "1e3:600:30", 1, 600, 30},
      {"largest 32-bit value", "2147483647:1:1", 2147483647, 1, 1},
      {"too large saturates", "99999999999:600:30", 2147483647, 600, 30},
  };
  for (const AcceptCase& c : cases) {
    // No accepted row expects a zero, so an output that was left unwritten fails its comparison.
    std::int32_t xres = 0, yres = 0, fps = 0;
    EXPECT_TRUE(ParseHeaderArgument(c.text.c_str(), xres, yres, fps)) << c.name;
    EXPECT_EQ(xres, c.xres) << c.name;
    EXPECT_EQ(yres, c.yres) << c.name;
    EXPECT_EQ(fps, c.fps) << c.name;
  }
}

struct RejectCase {
  const char* name;
  std::string text;
};

TEST(ParseHeaderArgument, Rejects) {
  const RejectCase cases[] = {
      {"empty", ""},
      {"no colon", "800x600x30"},
      {"one colon", "800:600"},
      {"colon last", "800:"},
      {"colon alone", ":"},
      {"empty second piece", "800::30"},
      {"empty second piece, more colons", "800::30:5"},
      {"empty first piece", ":600:30"},
      {"empty third piece", "800:600:"},
      {"blank second piece", "800: :30"},
      {"zero width", "0:600:30"},
      {"minus zero width", "-0:600:30"},
      {"negative width", "-800:600:30"},
      {"negative height", "800:-600:30"},
      {"negative rate", "800:600:-30"},
      {"hexadecimal is not read", "0x10:600:30"},
      {"sign then blank", "- 5:600:30"},
      {"no numbers", "a:b:c"},
      {"too small saturates", "-99999999999:600:30"},
  };
  for (const RejectCase& c : cases) {
    std::int32_t xres = 0, yres = 0, fps = 0;
    EXPECT_FALSE(ParseHeaderArgument(c.text.c_str(), xres, yres, fps)) << c.name;
  }
}

TEST(ParseHeaderArgument, SaturatesBelowTheRange) {
  std::int32_t xres = 0, yres = 0, fps = 0;
  ParseHeaderArgument("-99999999999:-2147483648:-2147483649", xres, yres, fps);
  // The minimum is written as a subtraction because 2147483648 does not fit a 32-bit int. The
  // second number is exactly that minimum; the third lies one below it and must stop there.
  EXPECT_EQ(xres, -2147483647 - 1);
  EXPECT_EQ(yres, -2147483647 - 1);
  EXPECT_EQ(fps, -2147483647 - 1);
}

}  // namespace
