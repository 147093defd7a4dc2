/*
 * Unit tests for the text helpers: digit grouping, the grouped input formatters for account
 * numbers and prepaid codes, byte-size formatting, site and top-up links, and the link-opening
 * coroutines. Formatter rows give an old and a new text with carets, and check the reformatted
 * text and that the caret sits at its end. Opener tests use a recording UrlOpener that stores each
 * URI and then answers or throws as configured.
 */
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <stdexcept>

#include "core/bytes.h"
#include "core/config.h"
#include "core/input_formatters.h"
#include "core/links.h"
#include "core/topup.h"
#include "support/run_loop.h"

using namespace kivaro;

TEST(GroupDigits, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"1234", "1234"},
      {"12345", "1234 5"},
      {"12345678", "1234 5678"},
      {"1234567890123456", "1234 5678 9012 3456"},
      {"abcdefghi", "abcd efgh i"},
      {"ñññññ", "ññññ ñ"},  // characters, not bytes
  };
  // Groups of four characters are joined by single spaces. Counting is by UTF-8 character, so five
  // "ñ" split after the fourth.
  for (const auto& c : cases) EXPECT_EQ(groupDigits(c.in), c.out) << c.in;
}

namespace {

struct Edit {
  const char* oldText;
  int oldCaret;
  const char* newText;
  int newCaret;
  const char* expected;
};

void checkEdits(const GroupedInputFormatter& formatter, std::initializer_list<Edit> edits) {
  for (const Edit& e : edits) {
    // Both carets are collapsed selections; only the new value's text decides the result in these
    // rows.
    TextEditingValue before{e.oldText, e.oldCaret, e.oldCaret};
    TextEditingValue after{e.newText, e.newCaret, e.newCaret};
    TextEditingValue out = formatter.formatEditUpdate(before, after);
    EXPECT_EQ(out.text, e.expected) << "typed: [" << e.newText << "]";
    // The caret always lands at the end, in characters.
    int chars = static_cast<int>(g_utf8_strlen(out.text.c_str(), -1));
    EXPECT_EQ(out.selectionStart, chars) << e.newText;
    EXPECT_EQ(out.selectionEnd, chars) << e.newText;
  }
}

}  // namespace

// The account number keeps only ASCII digits, up to 16, spaced every four. Extra digits are cut
// from the end, so a digit typed mid-number pushes the last one out.
TEST(GroupedInputFormatter, AccountNumberField) {
  checkEdits(GroupedInputFormatter::accountNumber(),
             {
                 {"", 0, "1", 1, "1"},
                 {"1234", 4, "12345", 5, "1234 5"},
                 // A 17th digit at the end changes nothing.
                 {"1234 5678 9012 3456", 19, "1234 5678 9012 34567", 20, "1234 5678 9012 3456"},
                 // Typed in the middle it stays, and the last digit drops off.
                 {"1234 5678 9012 3456", 6, "1234 59678 9012 3456", 7, "1234 5967 8901 2345"},
                 {"", 0, "12345678901234567890", 20, "1234 5678 9012 3456"},
                 {"", 0, "1234-5678/9012  3456", 20, "1234 5678 9012 3456"},
                 {"12", 2, "12ab -3", 7, "123"},
                 // Deleting the separator before the caret puts it back; caret to the end.
                 {"1234 5678", 5, "12345678", 4, "1234 5678"},
                 {"1234 5", 6, "", 0, ""},
                 // Only ASCII digits count: Arabic-Indic digits, emoji and broken UTF-8 go.
                 {"", 0, "1\u0662\u06633", 4, "13"},
                 {"", 0,
                  "4\xF0\x9F\x98\x80"
                  "5",
                  3, "45"},
                 {"", 0,
                  "7\xff\xfe"
                  "8",
                  4, "78"},
             });
}

// The prepaid code keeps ASCII letters and digits, upper-cased, up to 16, with a dash after every
// four. No dash trails a full group, so typing a dash after "ABCD" has no effect. Nine "ß"
// upper-case to eighteen "S", which is cut back to 16.
TEST(GroupedInputFormatter, PrepaidCodeField) {
  checkEdits(GroupedInputFormatter::prepaidCode(),
             {
                 {"", 0, "abcd1234efgh5678", 16, "ABCD-1234-EFGH-5678"},
                 // Typing a, b, a dash, c and d.
                 {"AB", 2, "AB-", 3, "AB"},
                 {"AB", 2, "ABc", 3, "ABC"},
                 {"ABC", 3, "ABCd", 4, "ABCD"},
                 {"ABCD", 4, "ABCD-", 5, "ABCD"},
                 {"", 0, "abcd-efgh-ijkl-mnop-qrst", 24, "ABCD-EFGH-IJKL-MNOP"},
                 {"", 0, "a b\tc.d_e", 9, "ABCD-E"},
                 // Letters whose capital is not ASCII are dropped; dotless i capitalises to I.
                 {"", 0, "éx\u0131", 3, "XI"},
                 // Upper-casing can lengthen the text; the limit of 16 still holds.
                 {"", 0, "\u00df\u00df\u00df\u00df\u00df\u00df\u00df\u00df\u00df", 9,
                  "SSSS-SSSS-SSSS-SSSS"},
             });
}

// Below 1024 the value is shown in bytes. KB and MB are whole rounded numbers and never promote,
// so 1048575 becomes 1024 KB. GB has one decimal below 10 GiB and none from 10 GiB, so 10 GiB − 1
// is "10.0 GB". Both negative rows stay in bytes.
TEST(FormatBytes, Cases) {
  constexpr std::int64_t GiB = 1LL << 30;
  struct Case {
    std::int64_t n;
    const char* out;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},
      {1535, "1 KB"},
      {1048575, "1024 KB"},
      {1048576, "1 MB"},
      {1572864, "2 MB"},
      {GiB - 1, "1024 MB"},
      {GiB, "1.0 GB"},
      {5 * GiB, "5.0 GB"},
      {static_cast<std::int64_t>(9.96 * GiB), "10.0 GB"},
      {10 * GiB - 1, "10.0 GB"},
      {10 * GiB, "10 GB"},
      // An exact half rounds up, unlike printf's round-half-even.
      {GiB * 9 / 4, "2.3 GB"},
      {GiB * 21 / 2, "11 GB"},
      {-5, "-5 B"},
      {INT64_MIN, "-9223372036854775808 B"},
      {INT64_MAX, "8589934592 GB"},
  };
  // Worked examples: 1536 is 1.5 KB, which rounds to 2 KB; 1535 is just under 1.5 and gives 1 KB.
  // GiB·9/4 is 2.25, which gives 2.3. INT64_MAX / 2^30 rounds to 8589934592.
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.out) << c.n;
}

TEST(Links, SiteAndTopupUris) {
  const std::string origin(AppConfig::bffBaseUrl);
  const std::string number = "1234567890123456";
  struct Case {
    std::string uri;
    std::string expected;
  };
  // Only "es" gets a path prefix, including regional variants such as "es-MX". "en" and the
  // unsupported "fr" use the bare origin. An empty path adds nothing after the language.
  const Case cases[] = {
      {siteUri("en", "/privacy"), origin + "/privacy"},
      {siteUri("es", "/privacy"), origin + "/es/privacy"},
      {siteUri("es", ""), origin + "/es"},
      {siteUri("en", ""), origin},
      {siteUri("es-MX", "/terms"), origin + "/es/terms"},
      {siteUri("fr", "/terms"), origin + "/terms"},
      {topupUri(std::nullopt, "en"), origin + "/topup"},
      {topupUri(number, "en"), origin + "/topup#account=" + number},
      {topupUri(number, "es"), origin + "/es/topup#account=" + number},
      {topupUri(std::string(), "es"), origin + "/es/topup"},
      // Whatever is stored, it cannot end the fragment early or add to the URI.
      {topupUri(std::string("12 34#x&y"), "en"), origin + "/topup#account=12%2034%23x%26y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.uri, c.expected);
  EXPECT_EQ(languageCodeOf("es_AR.UTF-8"), "es");
  // Region and encoding suffixes are dropped, and the legacy code "iw" is mapped to "he".
  EXPECT_EQ(languageCodeOf("iw"), "he");
}

namespace {

class RecordingOpener : public UrlOpener {
 public:
  Task<bool> open(std::string uri) override {
    // Recorded before the failure check, so URIs from throwing opens are still recorded.
    opened.push_back(uri);
    if (fail) throw std::runtime_error("no handler");
    co_return answer;
  }
  std::vector<std::string> opened;
  bool answer = true;
  bool fail = false;
};

class OpenerTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts with an empty, succeeding
  // opener.
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
};

}  // namespace

TEST_F(OpenerTest, OpenersHandOverTheUriAndReturnTheAnswer) {
  EXPECT_TRUE(runUntilDone(openTopup(opener_, std::string("1111222233334444"), "es")));
  opener_->answer = false;
  EXPECT_FALSE(runUntilDone(openTelegramChannel(opener_)));
  EXPECT_EQ(opener_->opened,
            (std::vector<std::string>{
                std::string(AppConfig::bffBaseUrl) + "/es/topup#account=1111222233334444",
                std::string(AppConfig::telegramChannelUrl)}));
}

TEST_F(OpenerTest, OpenerErrorsReachTheCaller) {
  opener_->fail = true;
  // The opener's exception is not swallowed: it is rethrown to whoever runs the task.
  EXPECT_THROW(runUntilDone(openTopup(opener_, std::nullopt, "en")), std::runtime_error);
  EXPECT_THROW(runUntilDone(openTelegramChannel(opener_)), std::runtime_error);
}
