/*
 * Keeps prepaid codes in a map keyed by their bare form. `bareCode` is applied on every way in
 * (add, find, load) and `groupCode` on every way out, so "abcd efgh-…" and "ABCD-EFGH…" reach the
 * same entry, and the saved JSON can be reloaded with `load`.
 */
#include "prepaid.h"

#include <cctype>

#include "random.h"

namespace devbackend {

// No 0/O or 1/I, which people misread when typing a code from paper.
static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::string bareCode(const std::string& typed) {
  std::string out;
  // Example: " ab-cd 12" becomes "ABCD12".
  for (unsigned char c : typed)
    if (c != '-' && !std::isspace(c)) out += static_cast<char>(std::toupper(c));
  return out;
}

std::string groupCode(const std::string& bare) {
  std::string out;
  for (size_t i = 0; i < bare.size(); ++i) {
    // A dash goes before every fourth character except the first: "ABCDEFGH" becomes "ABCD-EFGH".
    if (i && i % 4 == 0) out += '-';
    out += bare[i];
  }
  return out;
}

std::string Prepaid::add(int months, const std::string& code) {
  std::string bare = bareCode(code);
  if (bare.empty()) {
    // Draws again until the code is not already taken.
    do bare = randomFrom(kAlphabet, 16);
    while (codes_.count(bare));
  }
  // Adding an existing code replaces its months and clears `usedBy`.
  codes_[bare] = PrepaidCode{months, std::nullopt};
  return groupCode(bare);
}

PrepaidCode* Prepaid::find(const std::string& typed) {
  auto it = codes_.find(bareCode(typed));
  return it == codes_.end() ? nullptr : &it->second;
}

Json Prepaid::toJson() const {
  Json list = Json::array();
  for (const auto& [bare, c] : codes_)
    list.push_back({{"code", groupCode(bare)},
                    {"months", c.months},
                    {"usedBy", c.usedBy ? Json(*c.usedBy) : Json()}});
  return list;
}

void Prepaid::load(const Json& doc) {
  // Built in a separate map so an entry that makes `at` or `get` throw leaves the current codes
  // untouched.
  std::map<std::string, PrepaidCode> codes;
  for (const Json& j : doc) {
    PrepaidCode c{j.at("months").get<int>(), std::nullopt};
    if (!j.at("usedBy").is_null()) c.usedBy = j.at("usedBy").get<std::string>();
    codes[bareCode(j.at("code").get<std::string>())] = c;
  }
  codes_ = std::move(codes);
}

}  // namespace devbackend
