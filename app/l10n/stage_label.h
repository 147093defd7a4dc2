#pragma once

#include <string>

#include "l10n/app_localizations.h"
#include "vpn/vpn_engine.h"

namespace kivaro {

// The stage's name in the catalogue's language (as written, before upper-casing).
std::string stageLabel(const AppLocalizations& l10n, VpnStage stage);

}  // namespace kivaro
