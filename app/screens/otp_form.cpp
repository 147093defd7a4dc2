/*
 * Holds the shared parts of the code screens: a countdown for resending, the styling of the
 * 6-digit field, and the mapping of failed code requests and checks to localized error texts. The
 * error lambdas capture only plain values, so they do not keep the exception.
 */
#include "screens/otp_form.h"

#include <gtkmm/cssprovider.h>

#include "api/bff_client_errors.h"
#include "widgets/form_controls.h"

namespace kivaro {

namespace {
bool isAsciiDigit(gunichar c) {
  return c >= '0' && c <= '9';
}
}  // namespace

void ResendCooldown::start(int seconds) {
  // Drops any running timer first, so a restart never leaves two timers counting down the same
  // value.
  timer_.reset();
  seconds_ = seconds;
  // Tells the owner at once, so it shows the full count before the first tick. Example: start(3)
  // ticks to 2, 1 and 0, and the timer stops at 0, when over() turns true.
  onTick_();
  timer_ = clock_.every(Millis(1000), [this] {
    --seconds_;
    if (seconds_ <= 0) timer_.reset();
    onTick_();
  });
}

void styleCodeField(Gtk::Entry& field) {
  // Created once and shared by every code field.
  static const Glib::RefPtr<Gtk::CssProvider> css = [] {
    auto p = Gtk::CssProvider::create();
    p->load_from_data(
        "entry { font-size: 26px; font-feature-settings: \"tnum\"; min-height: 56px; }\n"
        "entry.has-code { letter-spacing: 12px; }");
    return p;
  }();
  field.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  field.set_alignment(Gtk::ALIGN_CENTER);
  field.set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  field.set_max_length(6);
  filterEntryInput(field, &isAsciiDigit);
}

void markCodeField(Gtk::Entry& field) {
  if (field.get_text().empty()) {
    field.get_style_context()->remove_class("has-code");
  } else {
    field.get_style_context()->add_class("has-code");
  }
}

LocalizedText codeRequestError(std::exception_ptr failure) {
  try {
    // Rethrown only to branch on the exception's type; any other kind gets the generic text.
    std::rethrow_exception(failure);
  } catch (const OtpThrottledException& e) {
    return [s = e.seconds](const AppLocalizations& l) { return l.errorOtpThrottled(s); };
  } catch (...) {
    return [](const AppLocalizations& l) { return l.errorGeneric(); };
  }
}

LocalizedText codeVerifyError(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const OtpInvalidCodeException& e) {
    return [n = e.attemptsLeft](const AppLocalizations& l) { return l.otpWrongCode(n); };
  } catch (const OtpExpiredException&) {
    return [](const AppLocalizations& l) { return l.errorCodeExpired(); };
  } catch (const OtpTooManyAttemptsException&) {
    return [](const AppLocalizations& l) { return l.errorTooManyAttempts(); };
  } catch (...) {
    return [](const AppLocalizations& l) { return l.errorGeneric(); };
  }
}

}  // namespace kivaro
