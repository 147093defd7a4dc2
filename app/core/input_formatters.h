#pragma once

#include <string>
#include <string_view>

namespace kivaro {

// Inserts a single space after every run of four characters that is followed by more:
// "1234567890123456" -> "1234 5678 9012 3456". Works on any characters; never adds a trailing
// space.
std::string groupDigits(std::string_view text);

// The contents of a text field: UTF-8 text and a selection in character (code point) offsets,
// the unit GTK entries use for positions. A collapsed selection is the caret.
struct TextEditingValue {
  std::string text;
  int selectionStart = 0;
  int selectionEnd = 0;

  bool operator==(const TextEditingValue&) const = default;
};

// A text-field filter that keeps accepted characters only, at most `limit` of them, optionally
// upper-cased, grouped by four with `separator`. The field calls formatEditUpdate on every edit.
class GroupedInputFormatter {
 public:
  // Decides from one UTF-16 code unit whether the typed character stays.
  using AcceptTest = bool (*)(char16_t unit);

  constexpr GroupedInputFormatter(AcceptTest accept, int limit, std::string_view separator,
                                  bool upperCase)
      : accept_(accept), limit_(limit), separator_(separator), upperCase_(upperCase) {}

  // The account-number field: 16 digits in blocks of four separated by spaces.
  static const GroupedInputFormatter& accountNumber();
  // The prepaid-code field: 16 letters or digits, upper-cased, in blocks joined by "-".
  static const GroupedInputFormatter& prepaidCode();

  // Only the new text counts: separators typed or pasted by the user are dropped and put back
  // in their places, and the caret always ends up at the end of the result.
  TextEditingValue formatEditUpdate(const TextEditingValue& oldValue,
                                    const TextEditingValue& newValue) const;
  // The text part of formatEditUpdate, for callers that have no selection.
  std::string format(std::string_view text) const;

  int limit() const { return limit_; }
  std::string_view separator() const { return separator_; }

 private:
  AcceptTest accept_;
  int limit_;
  std::string_view separator_;
  bool upperCase_;
};

// '0'-'9' only.
bool isDigitUnit(char16_t unit);
// '0'-'9', or a character whose upper-case form begins with 'A'-'Z' (so lower-case ASCII
// letters pass).
bool isAlnumUnit(char16_t unit);

}  // namespace kivaro
