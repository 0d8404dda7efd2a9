// The seams where Linux and Windows differ: which names Windows refuses for a directory, paths
// from UTF-8, and HTTP-dates read as UTC.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/calendar.hpp"
#include "platform/file_paths.hpp"

namespace npc {
namespace {

// Checks directory-name rules, UTF-8 paths and date reading against known answers. The name and
// date rules run from tables: a row carries an input and the optional result expected, a one-line
// test body compares the two, and the row's name becomes part of the test's name. The path test
// works on a real directory under the system's temporary directory, which it clears before and
// after use. The tests share no state, so they can run in any order.
struct NameCase {
  const char* name;
  std::string key;
  std::optional<std::string> problem;  // nothing: Windows can use the key as a directory name
};

class WindowsNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(WindowsNames, RefusesWhatWindowsCannotNameADirectory) {
  EXPECT_EQ(windows_name_problem(GetParam().key), GetParam().problem);
}

const std::string kDevice = "not be a device name Windows reserves (CON, PRN, AUX, NUL, COM1-9, LPT1-9)";

// A device name is looked for up to the first dot, ignoring case and any spaces before the dot:
// "COM1 .log" gives COM1 and is refused, while the stem of "con_brom" is longer than CON and
// passes. Row names must be unique and hold just letters, digits and underscores, as GoogleTest
// builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Keys, WindowsNames,
    ::testing::Values(
        NameCase{"plain", "alice_brom", std::nullopt},
        NameCase{"utf8", "jöran-ß_brom-été", std::nullopt},
        NameCase{"device_names_inside_a_longer_stem", "con_brom", std::nullopt},
        NameCase{"com0_is_no_device", "COM0", std::nullopt},
        NameCase{"com10_is_no_device", "com10", std::nullopt},
        NameCase{"dots_inside", "a.b_c", std::nullopt},
        NameCase{"con", "CON", kDevice},
        NameCase{"nul_lower_case", "nul", kDevice},
        NameCase{"aux_mixed_case", "aUx", kDevice},
        NameCase{"prn_with_extension", "prn.txt", kDevice},
        NameCase{"device_with_dotted_rest", "nul.x_npc", kDevice},
        NameCase{"device_with_spaces_before_the_dot", "COM1 .log", kDevice},
        NameCase{"com9", "com9", kDevice},
        NameCase{"lpt1", "LPT1", kDevice},
        NameCase{"trailing_dot", "p_brom.", std::string("not end with a dot or a space")},
        NameCase{"trailing_space", "p_brom ", std::string("not end with a dot or a space")},
        NameCase{"colon", "a:b_c", std::string("not contain ':'")},
        NameCase{"asterisk", "a*_c", std::string("not contain '*'")},
        NameCase{"question_mark", "a?_c", std::string("not contain '?'")},
        NameCase{"double_quote", "a\"_c", std::string("not contain '\"'")},
        NameCase{"less_than", "a<_c", std::string("not contain '<'")},
        NameCase{"greater_than", "a>_c", std::string("not contain '>'")},
        NameCase{"bar", "a|_c", std::string("not contain '|'")},
        NameCase{"backslash", "a\\..\\x_c", std::string("not contain '\\'")},
        NameCase{"slash", "a/_c", std::string("not contain '/'")},
        NameCase{"tab", "a\tb_c", std::string("not contain a control character")},
        NameCase{"delete", "a\x7f_c", std::string("not contain a control character")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostNames, RefusesOnlyOnWindows) {
  // Each key breaks a different Windows rule: a colon, a device name before the dot, a trailing
  // dot, a backslash.
  for (const std::string key : {"a:b_c", "nul.x_npc", "p_brom.", "a\\b_c"}) {
    SCOPED_TRACE(key);
#ifdef _WIN32
    EXPECT_EQ(host_name_problem(key), windows_name_problem(key));
#else
    EXPECT_EQ(host_name_problem(key), std::nullopt);  // Linux can name a directory so
#endif
  }
}

TEST(Utf8Paths, NameAFileWithTheSameCharactersBothWays) {
  const std::string name = "jöran-ß_brom-été-龍";
  const std::filesystem::path directory = std::filesystem::temp_directory_path() / "npc-platform-test";
  // A leftover of an interrupted run could otherwise be the first entry the listing below returns.
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory / path_from_utf8(name));
  // The temporary stream closes the file at the end of this statement, before the directory is
  // listed and removed.
  std::ofstream(directory / path_from_utf8(name) / "f") << "x";

  {  // Windows removes no directory while a listing of it is open
    std::filesystem::directory_iterator it(directory);
    // Stops the test if the directory is empty, since reading through an end iterator is
    // undefined.
    ASSERT_NE(it, std::filesystem::directory_iterator());
    EXPECT_EQ(utf8_of(it->path().filename()), name);
#ifdef _WIN32
    // The wide-character APIs see the UTF-16 of the same characters.
    EXPECT_EQ(it->path().filename().wstring(), L"jöran-ß_brom-été-龍");
#endif
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(directory / path_from_utf8(name) / "f"));
  std::filesystem::remove_all(directory);
}

struct DateCase {
  const char* name;
  std::string text;
  const char* format;
  std::optional<std::time_t> at;
};

class HttpDates : public ::testing::TestWithParam<DateCase> {};

// A reading in local time would be off by the zone's offset: one hour ahead of UTC gives a value
// 3600 too small.
TEST_P(HttpDates, ReadAsUtc) { EXPECT_EQ(parse_utc_time(GetParam().text, GetParam().format), GetParam().at); }

// GMT is plain text to match here, not a conversion, so the format itself sets no zone.
constexpr const char* kImf = "%a, %d %b %Y %H:%M:%S GMT";

// The first three rows write one instant in three forms: 784111777 is 9075 days of 86400 seconds
// plus 31777 seconds, which is 08:49:37. The last three must yield nothing: text left over after
// the format is refused just as text that ends too early.
INSTANTIATE_TEST_SUITE_P(
    Forms, HttpDates,
    ::testing::Values(DateCase{"imf_fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", kImf, 784111777},
                      DateCase{"rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", "%A, %d-%b-%y %H:%M:%S GMT", 784111777},
                      DateCase{"asctime", "Sun Nov  6 08:49:37 1994", "%a %b %e %H:%M:%S %Y", 784111777},
                      DateCase{"trailing_text", "Sun, 06 Nov 1994 08:49:37 GMT x", kImf, std::nullopt},
                      DateCase{"cut_short", "Sun, 06 Nov 1994 08:49", kImf, std::nullopt},
                      DateCase{"not_a_date", "soon", kImf, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace npc
