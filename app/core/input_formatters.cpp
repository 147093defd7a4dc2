/*
 * Filters and groups text typed into fields, using ICU. The text goes from UTF-8 to a UTF-16
 * UnicodeString; units that pass the formatter's test are kept up to its limit and optionally
 * upper-cased. They are then grouped by four code points with the separator and turned back into
 * UTF-8. formatEditUpdate reuses format, and groupDigits groups with a space without filtering.
 */
#include "core/input_formatters.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

namespace kivaro {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Separator after every complete group of four code points that is followed by another.
icu::UnicodeString grouped(const icu::UnicodeString& text, const icu::UnicodeString& separator) {
  icu::UnicodeString out;
  int32_t count = 0;
  for (int32_t i = 0; i < text.length();) {
    // moveIndex32 steps over a whole surrogate pair, so groups count code points, not UTF-16
    // units.
    int32_t next = text.moveIndex32(i, 1);
    // The separator goes before the fifth, ninth and later code points, so none trails: "12345678"
    // gives "1234 5678", and "123" stays as it is.
    if (count > 0 && count % 4 == 0) out.append(separator);
    out.append(text, i, next - i);
    ++count;
    i = next;
  }
  return out;
}

}  // namespace

std::string groupDigits(std::string_view text) {
  return toUtf8(grouped(fromUtf8(text), icu::UnicodeString(u" ")));
}

bool isDigitUnit(char16_t unit) {
  return unit >= u'0' && unit <= u'9';
}

bool isAlnumUnit(char16_t unit) {
  if (isDigitUnit(unit)) return true;
  // A one-unit string is upper-cased and only its first unit is looked at: "ß" becomes "SS",
  // starts with 'S', and passes.
  icu::UnicodeString upper(unit);
  upper.toUpper(icu::Locale::getRoot());
  return !upper.isEmpty() && upper.charAt(0) >= u'A' && upper.charAt(0) <= u'Z';
}

const GroupedInputFormatter& GroupedInputFormatter::accountNumber() {
  static constexpr GroupedInputFormatter formatter(isDigitUnit, 16, " ", false);
  return formatter;
}

const GroupedInputFormatter& GroupedInputFormatter::prepaidCode() {
  static constexpr GroupedInputFormatter formatter(isAlnumUnit, 16, "-", true);
  return formatter;
}

std::string GroupedInputFormatter::format(std::string_view text) const {
  icu::UnicodeString input = fromUtf8(text);  // invalid UTF-8 becomes U+FFFD, which no test keeps
  icu::UnicodeString kept;
  for (int32_t i = 0; i < input.length() && kept.length() < limit_; ++i) {
    char16_t unit = input.charAt(i);
    if (accept_(unit)) kept.append(unit);
  }
  if (upperCase_) {
    kept.toUpper(icu::Locale::getRoot());
    // Upper-casing can lengthen the text ("ß" becomes "SS"); the limit still holds afterwards.
    if (kept.length() > limit_) {
      int32_t cut = limit_;
      // A lead surrogate left at the cut would lose its trail unit, so it is dropped too. With a
      // limit of 16, one "ß" among 16 kept units gives 17 after upper-casing, cut back to 16.
      if (U16_IS_LEAD(kept.charAt(cut - 1))) --cut;
      kept.truncate(cut);
    }
  }
  return toUtf8(grouped(kept, fromUtf8(separator_)));
}

TextEditingValue GroupedInputFormatter::formatEditUpdate(const TextEditingValue& /*oldValue*/,
                                                         const TextEditingValue& newValue) const {
  TextEditingValue out;
  out.text = format(newValue.text);
  // The caret is counted in code points to match TextEditingValue's offsets: "ABCD-EF" puts it at
  // 7.
  int caret = fromUtf8(out.text).countChar32();
  out.selectionStart = caret;
  out.selectionEnd = caret;
  return out;
}

}  // namespace kivaro
