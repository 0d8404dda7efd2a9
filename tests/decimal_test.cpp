// read_double: the same reading of a decimal number under every standard library.
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "text/decimal.hpp"

namespace npc {
namespace {

struct DecimalCase {
  std::string text;
  std::errc error;
  std::size_t read;  // characters taken
  double value;      // when read without error; NAN for nan
};

TEST(ReadDouble, ReadsTheLongestDecimalPrefixAndRefusesOtherForms) {
  const std::vector<DecimalCase> cases = {
      {"1.5", std::errc{}, 3, 1.5},
      {"-0.25e3", std::errc{}, 7, -250.0},
      {"2E-2", std::errc{}, 4, 0.02},
      {".5", std::errc{}, 2, 0.5},
      {"7.", std::errc{}, 2, 7.0},
      {"1.5abc", std::errc{}, 3, 1.5},
      {"3e", std::errc{}, 1, 3.0},     // an exponent without digits is not part of the number
      {"3e+", std::errc{}, 1, 3.0},
      {"0x10", std::errc{}, 1, 0.0},   // no hexadecimal
      {"inf", std::errc{}, 3, INFINITY},
      {"-Infinity", std::errc{}, 9, -INFINITY},
      {"nan", std::errc{}, 3, NAN},
      {"+1", std::errc::invalid_argument, 0, 0},
      {" 1", std::errc::invalid_argument, 0, 0},
      {"-", std::errc::invalid_argument, 0, 0},
      {".", std::errc::invalid_argument, 0, 0},
      {"", std::errc::invalid_argument, 0, 0},
      {"1e400", std::errc::result_out_of_range, 5, 0},
  };
  for (const DecimalCase& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    double value = 42.0;
    const char* first = c.text.data();
    const auto [end, error] = read_double(first, first + c.text.size(), value);
    EXPECT_EQ(error, c.error);
    if (error == std::errc::invalid_argument) continue;
    EXPECT_EQ(static_cast<std::size_t>(end - first), c.read);
    if (error != std::errc{}) {
      EXPECT_EQ(value, 42.0);  // left as it was
    } else if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(value));
    } else {
      EXPECT_EQ(value, c.value);
    }
  }
}

// The number ends where the range ends, even when the text beyond it would continue it.
TEST(ReadDouble, StopsAtTheEndOfTheRange) {
  const char text[] = "12.75e1";
  double value = 0;
  const auto [end, error] = read_double(text, text + 4, value);
  EXPECT_EQ(error, std::errc{});
  EXPECT_EQ(end, text + 4);
  EXPECT_EQ(value, 12.7);
}

}  // namespace
}  // namespace npc
