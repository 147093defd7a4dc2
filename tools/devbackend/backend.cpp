/*
 * Saves accounts and prepaid codes to the --state file as one JSON document and reads them back at
 * start. The write goes to a temporary file that then replaces the target.
 */
#include "backend.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace devbackend {

void Backend::loadState() {
  // A missing file counts as a first run and loads nothing. Json::parse and at throw on text that
  // is not a state file.
  if (!options.stateFile || !std::filesystem::exists(*options.stateFile)) return;
  std::ifstream in(*options.stateFile);
  std::stringstream text;
  text << in.rdbuf();
  Json doc = Json::parse(text.str());
  accounts.load(doc.at("accounts"));
  prepaid.load(doc.at("prepaidCodes"));
}

void Backend::saveState() const {
  if (!options.stateFile) return;
  Json doc = {{"accounts", accounts.toJson()}, {"prepaidCodes", prepaid.toJson()}};
  auto tmp = options.stateFile->string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << doc.dump(2) << '\n';
    // A failed flush throws before the rename, so the old state file stays in place.
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, *options.stateFile);
}

}  // namespace devbackend
