/*
 * Tests for the round connect button and the status pill across every VPN stage. The look tables
 * are checked as pure functions through connectButtonLook and statusPillColor. The widget tests
 * put a ConnectButton in a Host, feed it synthetic pointer, crossing and key events at its centre,
 * and move animation time with runAnimations or FrameTicker::advanceManualTime. They check press
 * scaling, the breathing glow, the spinning arc, frame pacing and the drawn glow. Accessibility is
 * read back through ATK: names, descriptions, role, the click action, states and the pill's live
 * text. A last test writes screenshots when a directory is configured.
 */
#include <atk/atk.h>
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "splash/easing.h"
#include "ui/ui_support.h"
#include "widgets/connect_button.h"
#include "widgets/status_pill.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {

// One copy of the dark scheme that every look table, widget and expectation below shares.
const ColorScheme kScheme = KivaroTheme::dark().scheme;
// All seven stages, in the order the screenshot test renders them.
constexpr VpnStage kAllStages[] = {
    VpnStage::disconnected, VpnStage::connecting,    VpnStage::verifying, VpnStage::connected,
    VpnStage::noInternet,   VpnStage::disconnecting, VpnStage::error};

class ConnectButtonTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureGtk(); }

  // The old host is reset before the button is replaced, because the host holds the current button
  // and replacing the button first would destroy a widget still inside it. Each button's action
  // counts into presses.
  void make(VpnStage stage) {
    host.reset();
    button = std::make_unique<ConnectButton>(kScheme, stage, [this] { ++presses; });
    host = std::make_unique<Host>(*button);
  }
  // The allocation's centre lies inside the circle, where presses are taken.
  double cx() const { return button->get_allocated_width() / 2.0; }
  double cy() const { return button->get_allocated_height() / 2.0; }
  void click() {
    sendButton(*button, GDK_BUTTON_PRESS, cx(), cy());
    sendButton(*button, GDK_BUTTON_RELEASE, cx(), cy());
  }
  std::string atkName() const {
    return atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(button->gobj())));
  }

  int presses = 0;
  std::unique_ptr<ConnectButton> button;
  std::unique_ptr<Host> host;
};

}  // namespace

// The expected look for each stage. Connected has no ring and a fill running from primary at the
// centre to primary mixed with surface at 0.35. Verifying and noInternet use the secondary accent
// throughout at fill opacity 0.14. The two busy stages keep the disconnected colours but dim the
// icon to 0.4.
TEST(ConnectButtonLookTest, ColoursPerStage) {
  const ColorScheme& s = kScheme;
  struct Case {
    VpnStage stage;
    Argb accent;
    std::optional<Argb> ring;
    Argb fillCentre, fillEdge;
    double fillOpacity;
    Argb icon;
    double iconOpacity;
  };
  const Argb teal = s.secondaryAccent();
  const Case cases[] = {
      {VpnStage::connected, s.primary, std::nullopt, s.primary, mix(s.primary, s.surface, 0.35),
       1.0, s.onPrimary, 1.0},
      {VpnStage::verifying, teal, teal, teal, teal, 0.14, teal, 1.0},
      {VpnStage::noInternet, teal, teal, teal, teal, 0.14, teal, 1.0},
      {VpnStage::error, s.error, s.error, s.surfaceContainerHigh, s.surfaceContainerHigh, 1.0,
       s.error, 1.0},
      {VpnStage::disconnected, s.primary, s.outlineVariant, s.surfaceContainerHigh,
       s.surfaceContainerHigh, 1.0, s.onSurfaceVariant, 1.0},
      {VpnStage::connecting, s.primary, s.outlineVariant, s.surfaceContainerHigh,
       s.surfaceContainerHigh, 1.0, s.onSurfaceVariant, 0.4},
      {VpnStage::disconnecting, s.primary, s.outlineVariant, s.surfaceContainerHigh,
       s.surfaceContainerHigh, 1.0, s.onSurfaceVariant, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.stage));
    ConnectButtonLook look = connectButtonLook(c.stage, s);
    EXPECT_EQ(look.accent, c.accent);
    EXPECT_EQ(look.ring, c.ring);
    EXPECT_EQ(look.fillCentre, c.fillCentre);
    EXPECT_EQ(look.fillEdge, c.fillEdge);
    EXPECT_DOUBLE_EQ(look.fillOpacity, c.fillOpacity);
    EXPECT_EQ(look.icon, c.icon);
    EXPECT_DOUBLE_EQ(look.iconOpacity, c.iconOpacity);
  }
}

// Only the stages that accept presses are run here. Holding for 450 ms lets the shrink settle near
// 0.93; the release runs the action exactly once, and another 450 ms brings the scale back to 1.0.
TEST_F(ConnectButtonTest, AClickRunsTheActionOnceAndTheButtonShrinksWhilePressed) {
  for (VpnStage stage : {VpnStage::disconnected, VpnStage::connected, VpnStage::verifying,
                         VpnStage::noInternet, VpnStage::error}) {
    SCOPED_TRACE(toString(stage));
    presses = 0;
    make(stage);
    sendButton(*button, GDK_BUTTON_PRESS, cx(), cy());
    EXPECT_TRUE(button->pressed());
    runAnimations(450ms);
    EXPECT_NEAR(button->scale(), 0.93, 0.005);
    sendButton(*button, GDK_BUTTON_RELEASE, cx(), cy());
    EXPECT_FALSE(button->pressed());
    EXPECT_EQ(presses, 1);
    runAnimations(450ms);
    EXPECT_NEAR(button->scale(), 1.0, 0.005);
  }
}

TEST_F(ConnectButtonTest, TheReleaseOvershootsOnTheWayBack) {
  make(VpnStage::disconnected);
  sendButton(*button, GDK_BUTTON_PRESS, cx(), cy());
  runAnimations(450ms);
  sendButton(*button, GDK_BUTTON_RELEASE, cx(), cy());
  double peak = 0;
  // 27 frames of 16 ms come to 432 ms. The largest scale sampled along the way must exceed 1.0,
  // and the last must be 1.0.
  for (int frame = 0; frame < 27; ++frame) {  // 450 ms
    runAnimations(16ms);
    peak = std::max(peak, button->scale());
  }
  EXPECT_GT(peak, 1.0);  // ease-out-back
  EXPECT_NEAR(button->scale(), 1.0, 0.005);
}

// In the busy stages a press is not taken at all: no pressed state, no action, and the scale stays
// exactly 1.0.
TEST_F(ConnectButtonTest, BusyStagesIgnorePressesAndDoNotShrink) {
  for (VpnStage stage : {VpnStage::connecting, VpnStage::disconnecting}) {
    SCOPED_TRACE(toString(stage));
    presses = 0;
    make(stage);
    sendButton(*button, GDK_BUTTON_PRESS, cx(), cy());
    EXPECT_FALSE(button->pressed());
    runAnimations(100ms);
    sendButton(*button, GDK_BUTTON_RELEASE, cx(), cy());
    EXPECT_EQ(presses, 0);
    EXPECT_DOUBLE_EQ(button->scale(), 1.0);
  }
}

// The leave event drops the press, so the later release off-centre at (2,2) runs nothing.
TEST_F(ConnectButtonTest, MovingAwayCancelsThePress) {
  make(VpnStage::disconnected);
  sendButton(*button, GDK_BUTTON_PRESS, cx(), cy());
  ASSERT_TRUE(button->pressed());
  sendCrossing(*button, GDK_LEAVE_NOTIFY);
  EXPECT_FALSE(button->pressed());
  sendButton(*button, GDK_BUTTON_RELEASE, 2, 2);
  EXPECT_EQ(presses, 0);
}

// Hits are tested against the circle, not the widget's box.
TEST_F(ConnectButtonTest, PressesOutsideTheCircleAreNotTaken) {
  make(VpnStage::disconnected);
  sendButton(*button, GDK_BUTTON_PRESS, 3, 3);  // a corner of the box, outside the circle
  EXPECT_FALSE(button->pressed());
  sendButton(*button, GDK_BUTTON_RELEASE, 3, 3);
  EXPECT_EQ(presses, 0);
}

// ticking reports whether the button still asks for frames. It is on only while the glow breathes,
// the arc spins or a press moves.
TEST_F(ConnectButtonTest, AnimationsFollowTheStageAndStopWhenNotNeeded) {
  make(VpnStage::disconnected);
  EXPECT_FALSE(button->ticking());

  button->setStage(VpnStage::connected);
  EXPECT_TRUE(button->breathing());
  EXPECT_TRUE(button->ticking());
  runAnimations(300ms);
  EXPECT_GT(button->breathValue(), 0.0);

  // Leaving connected stops the glow at once; nothing keeps ticking.
  button->setStage(VpnStage::disconnected);
  EXPECT_FALSE(button->breathing());
  EXPECT_FALSE(button->ticking());
  // The breath value freezes where it stopped and does not move as time passes.
  double kept = button->breathValue();
  runAnimations(100ms);
  EXPECT_DOUBLE_EQ(button->breathValue(), kept);

  button->setStage(VpnStage::connecting);
  EXPECT_TRUE(button->spinning());
  runAnimations(300ms);
  EXPECT_GT(button->spinValue(), 0.0);
  // connecting -> verifying: the arc stops, the secondary accent takes over.
  button->setStage(VpnStage::verifying);
  EXPECT_FALSE(button->spinning());
  EXPECT_FALSE(button->ticking());
  EXPECT_EQ(connectButtonLook(button->stage(), kScheme).ring, kScheme.secondaryAccent());
}

TEST_F(ConnectButtonTest, TheGlowAloneTicksSlowlyAndFasterMotionGetsEveryFrame) {
  // 83,333 µs is one twelfth of a second, the longest rate the glow alone may use; an interval of
  // 0 asks for every frame.
  constexpr int64_t kSlow = 83'333;
  make(VpnStage::connected);
  EXPECT_GE(button->frameInterval(), kSlow);
  // A press scales the button on every frame, and only while it moves.
  sendButton(*button, GDK_BUTTON_PRESS, cx(), cy());
  EXPECT_EQ(button->frameInterval(), 0);
  runAnimations(450ms);
  EXPECT_GE(button->frameInterval(), kSlow);
  sendButton(*button, GDK_BUTTON_RELEASE, cx(), cy());
  EXPECT_EQ(button->frameInterval(), 0);
  runAnimations(450ms);
  EXPECT_GE(button->frameInterval(), kSlow);
  EXPECT_TRUE(button->breathing());
  // The busy arc travels round once in 1.1 s: every frame.
  button->setStage(VpnStage::connecting);
  EXPECT_EQ(button->frameInterval(), 0);
}

// Frames come when the glow's look has moved on: each moves its opacity (0.22 + 0.2 b) by about
// 1 %, never more than twelve a second, and the swell still reaches both ends on time.
TEST_F(ConnectButtonTest, TheGlowIsPacedByHowFastItsLookChanges) {
  make(VpnStage::connected);
  FrameTicker::advanceManualTime(button->frameInterval());  // the first frame starts the clock
  // Mirrors the glow's alpha, so the steps measured below are steps in what is drawn.
  const auto opacity = [&] { return 0.22 + 0.2 * easeInOut(button->breathValue()); };
  int frames = 0;
  // shortest starts at INT64_MAX so the first pause always replaces it.
  int64_t played = 0, shortest = INT64_MAX, longest = 0;
  double last = opacity(), largestStep = 0, top = 0;
  // 4,800,000 µs is 4.8 s.
  while (played < 4'800'000) {  // one swell and fade
    // Advancing by exactly the pause the button asks for acts like a frame clock that honours its
    // pacing.
    const int64_t pause = button->frameInterval();
    shortest = std::min(shortest, pause);
    longest = std::max(longest, pause);
    FrameTicker::advanceManualTime(pause);
    played += pause;
    ++frames;
    largestStep = std::max(largestStep, std::abs(opacity() - last));
    last = opacity();
    top = std::max(top, last);
  }
  EXPECT_GE(shortest, 83'333);
  EXPECT_GT(longest, 2 * shortest);  // the slow ends take longer pauses
  // The glow's opacity spans 0.22 to 0.42, a range of 0.2, so 0.0125 allows about six percent of
  // that range per frame.
  EXPECT_LE(largestStep, 0.0125);
  EXPECT_NEAR(top, 0.42, 0.001);       // the peak is drawn
  EXPECT_NEAR(opacity(), 0.22, 0.01);  // and the fade ends where it began, on time
  // At twelve frames a second, 4.8 s would take 57.6 frames. Staying under 48 shows the slow ends
  // pause longer than the minimum.
  EXPECT_LT(frames, 48);               // twelve a second would take 58
}

// The glow as it is meant to look: around the circle, the accent over the background with
// alpha (0.22 + 0.2 b) times a gaussian edge at radius 110 + spread (sigma from the blur), b the
// eased breath. Read back along the horizontal axis at several points of a swell, and the blurred
// edge is drawn only a few times whatever the number of frames.
TEST_F(ConnectButtonTest, TheGlowKeepsItsLookAndIsDrawnOnlyAFewTimes) {
  make(VpnStage::connected);
  // The connected accent, as floating-point channels for the blend below.
  const Rgba accent = toRgba(connectButtonLook(VpnStage::connected, kScheme).accent);
  size_t maxSteps = 0;
  double worst = 0;
  for (int i = 0; i < 40; ++i) {
    runAnimations(150ms);  // 6 s: a whole swell and fade and more
    auto surface = host->draw();
    const Gtk::Allocation a = button->get_allocation();
    const int stride = surface->get_stride();
    const unsigned char* data = surface->get_data();
    auto pixel = [&](int x, int y) {
      const unsigned char* p = data + y * stride + x * 4;  // premultiplied BGRA, opaque here
      // Byte order is B, G, R, so the channels are reversed into red, green, blue.
      return std::array<double, 3>{p[2] / 255.0, p[1] / 255.0, p[0] / 255.0};
    };
    // Samples run along the widget's horizontal centre line, to the right of its centre.
    const int y = a.get_y() + a.get_height() / 2;
    const int centre = a.get_x() + a.get_width() / 2;
    // Beyond the glow's reach: the background alone.
    const auto bg = pixel(a.get_x() + 1, a.get_y() + 1);
    const double b = easeInOut(button->breathValue());
    // The edge sits at 112 + 6b: 112 px from the centre at b = 0 and 118 px at b = 1.
    const double opacity = 0.22 + 0.2 * b, edge = 110 + 2 + 6 * b;
    // Worked values: at b = 0, sigma is 44 × 0.57735 + 0.5 ≈ 25.9; at b = 1, it is 68 × 0.57735 +
    // 0.5 ≈ 39.8.
    const double sigma = (44 + 24 * b) * 0.57735 + 0.5;
    // Distances from the centre, from just past the circle out into the faint tail.
    for (int d : {118, 130, 150, 170}) {
      // Half of erfc is 0.5 at the edge and falls to 0 beyond it. Example at b = 0 and d = 118:
      // (118.5 − 112) / (25.9 × 1.414) ≈ 0.178, erfc ≈ 0.801, so alpha ≈ 0.22 × 0.5 × 0.801 ≈
      // 0.088.
      const double alpha = opacity * 0.5 * std::erfc((d + 0.5 - edge) / (sigma * std::sqrt(2.0)));
      const auto got = pixel(centre + d, y);
      // The accent blended over the sampled background by alpha, channel by channel.
      const double want[3] = {bg[0] + (accent.r - bg[0]) * alpha,
                              bg[1] + (accent.g - bg[1]) * alpha,
                              bg[2] + (accent.b - bg[2]) * alpha};
      // Keeps the single largest channel error over all 40 draws and all four distances.
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got[c] - want[c]));
    }
    // cachedGlowSteps counts the blurred edges kept for reuse; its largest value over the run
    // bounds how many were rendered.
    maxSteps = std::max(maxSteps, button->cachedGlowSteps());
  }
  // 4/255 allows about four 8-bit levels of error.
  EXPECT_LT(worst, 4 / 255.0);
  EXPECT_GT(maxSteps, 1u);
  // More than one edge must be cached across a swell, and nine at most for all 40 draws.
  EXPECT_LE(maxSteps, 9u);
  // Gone with the glow.
  button->setStage(VpnStage::disconnected);
  // Leaving connected drops every cached edge.
  EXPECT_EQ(button->cachedGlowSteps(), 0u);
}

// A stage change during a press leaves the press in place.
TEST_F(ConnectButtonTest, AStageChangeKeepsThePress) {
  make(VpnStage::disconnected);
  sendButton(*button, GDK_BUTTON_PRESS, cx(), cy());
  button->setStage(VpnStage::error);
  EXPECT_TRUE(button->pressed());
}

// connecting, disconnecting and error all name the button "connect"; the other three stages name
// it "disconnect".
TEST_F(ConnectButtonTest, AssistiveTechnologiesSeeAButtonNamedConnectOrDisconnect) {
  struct Case {
    VpnStage stage;
    const char* label;
  };
  const Case cases[] = {
      {VpnStage::disconnected, "connect"},  {VpnStage::connecting, "connect"},
      {VpnStage::verifying, "disconnect"},  {VpnStage::connected, "disconnect"},
      {VpnStage::noInternet, "disconnect"}, {VpnStage::disconnecting, "connect"},
      {VpnStage::error, "connect"},
  };
  make(VpnStage::disconnected);
  // Spanish descriptions, so the test can tell them apart from the untranslated names.
  button->setAccessibleDescriptions("Conectarse a la VPN", "Desconectarse de la VPN");
  AtkObject* acc = gtk_widget_get_accessible(GTK_WIDGET(button->gobj()));
  EXPECT_EQ(atk_object_get_role(acc), ATK_ROLE_PUSH_BUTTON);
  for (const auto& c : cases) {
    button->setStage(c.stage);
    EXPECT_EQ(atkName(), c.label) << toString(c.stage);
    // The name stays untranslated; the description says what a press does, translated.
    EXPECT_STREQ(atk_object_get_description(acc), std::string(c.label) == "connect"
                                                      ? "Conectarse a la VPN"
                                                      : "Desconectarse de la VPN");
  }
}

TEST_F(ConnectButtonTest, ItsActionPressesItExceptWhileBusy) {
  make(VpnStage::disconnected);
  AtkObject* acc = gtk_widget_get_accessible(GTK_WIDGET(button->gobj()));
  ASSERT_TRUE(ATK_IS_ACTION(acc));
  AtkAction* action = ATK_ACTION(acc);
  ASSERT_EQ(atk_action_get_n_actions(action), 1);
  EXPECT_STREQ(atk_action_get_name(action, 0), "click");
  // Takes a fresh reference to the state set and releases it after the lookup.
  auto has = [&](AtkStateType state) {
    AtkStateSet* states = atk_object_ref_state_set(acc);
    bool in = atk_state_set_contains_state(states, state);
    g_object_unref(states);
    return in;
  };
  // The action presses the button and reports success.
  EXPECT_TRUE(atk_action_do_action(action, 0));
  EXPECT_EQ(presses, 1);
  EXPECT_TRUE(has(ATK_STATE_ENABLED));
  EXPECT_FALSE(has(ATK_STATE_BUSY));
  // In both busy stages the action refuses and the state shows busy rather than enabled.
  for (VpnStage busy : {VpnStage::connecting, VpnStage::disconnecting}) {
    button->setStage(busy);
    EXPECT_FALSE(atk_action_do_action(action, 0)) << toString(busy);
    EXPECT_TRUE(has(ATK_STATE_BUSY));
    EXPECT_FALSE(has(ATK_STATE_ENABLED));
  }
  // The refused actions added no presses.
  EXPECT_EQ(presses, 1);
  button->setStage(VpnStage::connected);
  EXPECT_TRUE(atk_action_do_action(action, 0));
  EXPECT_EQ(presses, 2);
  // A pointer press shows as pressed until released.
  sendButton(*button, GDK_BUTTON_PRESS, cx(), cy());
  EXPECT_TRUE(has(ATK_STATE_PRESSED));
  sendButton(*button, GDK_BUTTON_RELEASE, cx(), cy());
  EXPECT_FALSE(has(ATK_STATE_PRESSED));
}

TEST_F(ConnectButtonTest, KeyboardActivationRespectsBusyStages) {
  make(VpnStage::disconnected);
  // Sends a key press only, with no release. Return activates the button when idle, and space does
  // nothing while connecting.
  auto key = [&](guint keyval) {
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    e->key.window = GDK_WINDOW(g_object_ref(button->get_window()->gobj()));
    e->key.keyval = keyval;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
    gtk_widget_event(GTK_WIDGET(button->gobj()), e);
    gdk_event_free(e);
  };
  key(GDK_KEY_Return);
  EXPECT_EQ(presses, 1);
  button->setStage(VpnStage::connecting);
  key(GDK_KEY_space);
  EXPECT_EQ(presses, 1);
}

// Expected uppercase labels in English and Spanish, and the pill colour for each stage.
// Connecting, verifying and disconnecting share the secondary accent; noInternet and error share
// the error colour.
TEST(StatusPillTest, TextsAndColoursPerStage) {
  ensureGtk();
  const ColorScheme& s = kScheme;
  struct Case {
    VpnStage stage;
    const char* en;
    const char* es;
    Argb color;
  };
  const Case cases[] = {
      {VpnStage::disconnected, "DISCONNECTED", "DESCONECTADO", s.outline},
      {VpnStage::connecting, "CONNECTING…", "CONECTANDO…", s.secondaryAccent()},
      {VpnStage::verifying, "VERIFYING CONNECTION…", "VERIFICANDO CONEXIÓN…", s.secondaryAccent()},
      {VpnStage::connected, "CONNECTED", "CONECTADO", s.primary},
      {VpnStage::noInternet, "CONNECTED — NO INTERNET", "CONECTADO — SIN INTERNET", s.error},
      {VpnStage::disconnecting, "DISCONNECTING…", "DESCONECTANDO…", s.secondaryAccent()},
      {VpnStage::error, "CONNECTION ERROR", "ERROR DE CONEXIÓN", s.error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.stage));
    StatusPill en(s, c.stage,
                  [](VpnStage st) { return stageLabel(AppLocalizations::forLanguage("en"), st); });
    StatusPill es(s, c.stage,
                  [](VpnStage st) { return stageLabel(AppLocalizations::forLanguage("es"), st); });
    EXPECT_EQ(en.text(), c.en);
    EXPECT_EQ(es.text(), c.es);
    EXPECT_EQ(en.color(), c.color);
    // The pure colour function must agree with what the widget shows.
    EXPECT_EQ(statusPillColor(c.stage, s), c.color);
  }
}

// The new text is in place at once. The fade ends within 500 ms, and then the pill stops asking
// for frames.
TEST(StatusPillTest, AStageChangeFadesAndThenStopsTicking) {
  ensureGtk();
  StatusPill pill(kScheme, VpnStage::disconnected,
                  [](VpnStage st) { return stageLabel(AppLocalizations::forLanguage("en"), st); });
  Host host(pill);
  EXPECT_FALSE(pill.animating());
  pill.setStage(VpnStage::connecting);
  EXPECT_TRUE(pill.animating());
  EXPECT_EQ(pill.text(), "CONNECTING…");
  runAnimations(500ms);
  EXPECT_FALSE(pill.animating());
  AtkObject* acc = gtk_widget_get_accessible(GTK_WIDGET(pill.gobj()));
  EXPECT_STREQ(atk_object_get_name(acc), "CONNECTING…");
}

TEST(StatusPillTest, ScreenReadersReadItsTextAndHearEachNewStage) {
  ensureGtk();
  StatusPill pill(kScheme, VpnStage::disconnected,
                  [](VpnStage st) { return stageLabel(AppLocalizations::forLanguage("es"), st); });
  Host host(pill);
  AtkObject* acc = gtk_widget_get_accessible(GTK_WIDGET(pill.gobj()));
  ASSERT_TRUE(ATK_IS_TEXT(acc));
  auto text = [&] {
    gchar* t = atk_text_get_text(ATK_TEXT(acc), 0, -1);
    std::string out = t ? t : "";
    g_free(t);
    return out;
  };
  EXPECT_EQ(text(), "DESCONECTADO");
  // "DESCONECTADO" is 12 characters.
  EXPECT_EQ(atk_text_get_character_count(ATK_TEXT(acc)), 12);
  // A polite live region: the new stage is read without moving the focus.
  std::map<std::string, std::string> attributes;
  // Copies the ATK attributes into a map, then frees the set.
  AtkAttributeSet* set = atk_object_get_attributes(acc);
  for (GSList* a = set; a; a = a->next) {
    auto* attr = static_cast<AtkAttribute*>(a->data);
    attributes[attr->name] = attr->value;
  }
  atk_attribute_set_free(set);
  EXPECT_EQ(attributes["live"], "polite");
  std::vector<std::string> inserted;
  gulong id = g_signal_connect(acc, "text-insert",
                               G_CALLBACK(+[](AtkText*, gint, gint, gchar* t, gpointer out) {
                                 static_cast<std::vector<std::string>*>(out)->push_back(t);
                               }),
                               &inserted);
  pill.setStage(VpnStage::noInternet);
  // Disconnected before inserted goes out of scope, so the handler never writes to a destroyed
  // vector.
  g_signal_handler_disconnect(acc, id);
  EXPECT_EQ(text(), "CONECTADO — SIN INTERNET");
  // The new stage arrives as exactly one insertion carrying the whole text.
  EXPECT_EQ(inserted, std::vector<std::string>{"CONECTADO — SIN INTERNET"});
}

// Renders the button and the pill in every stage for people to look at.
TEST(ConnectButtonScreenshots, EveryStage) {
  ensureGtk();
  std::string dir = screenshotDir();
  // Skipped unless a screenshot directory is set.
  if (dir.empty()) GTEST_SKIP() << "set KIVARO_SCREENSHOT_DIR to write screenshots";
  for (VpnStage stage : kAllStages) {
    Gtk::Box column(Gtk::ORIENTATION_VERTICAL, 8);
    column.get_style_context()->add_class("kivaro-root");
    StatusPill pill(kScheme, stage, [](VpnStage st) {
      return stageLabel(AppLocalizations::forLanguage("en"), st);
    });
    ConnectButton button(kScheme, stage, [] {});
    column.set_margin_top(24);
    column.pack_start(pill, Gtk::PACK_SHRINK);
    column.pack_start(button, Gtk::PACK_SHRINK);
    // The theme CSS is added to the screen for each stage and removed after the save, so providers
    // do not pile up.
    auto css = Gtk::CssProvider::create();
    css->load_from_data(KivaroTheme::dark().css());
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    Host host(column, 420, 430);
    // Connected gets 1200 ms so its glow has swelled; the other stages get 300 ms.
    runAnimations(stage == VpnStage::connected ? 1200ms : 300ms);
    host.save(dir + "/connect-" + toString(stage) + ".png");
    Gtk::StyleContext::remove_provider_for_screen(Gdk::Screen::get_default(), css);
  }
}
