/*
 * Maps each VpnStage to its text in the given catalogue. Each stage has its own catalogue entry.
 */
#include "l10n/stage_label.h"

namespace kivaro {

std::string stageLabel(const AppLocalizations& l10n, VpnStage stage) {
  switch (stage) {
    case VpnStage::connecting:
      return l10n.stageConnecting();
    case VpnStage::verifying:
      return l10n.stageVerifying();
    case VpnStage::connected:
      return l10n.stageConnected();
    case VpnStage::noInternet:
      return l10n.stageNoInternet();
    case VpnStage::disconnecting:
      return l10n.stageDisconnecting();
    case VpnStage::error:
      return l10n.stageError();
    case VpnStage::disconnected:
    // Any value outside the listed cases, such as one cast from an integer, reads as disconnected.
    default:
      return l10n.stageDisconnected();
  }
}

}  // namespace kivaro
