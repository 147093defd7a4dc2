/*
 * Tests guardRedirect, the rule that maps a path and a session state to a redirect target or none,
 * and the Router that applies it whenever the page or the watched session changes. FakeSession is
 * a StateHolder whose set is made public, so a test can move the session between restoring, signed
 * out and signed in and see the router react at once.
 */
#include <gtest/gtest.h>

#include "router.h"
#include "routing/router_guard.h"

using namespace kivaro;

namespace {
class FakeSession : public StateHolder<SessionState> {
 public:
  // Starts restoring, so a new router shows the splash path /.
  FakeSession() : StateHolder(SessionState::restoring()) {}
  using StateHolder::set;
};

const SessionState kRestoring = SessionState::restoring();
const SessionState kKeyring = SessionState::keyringError("secret-error:2");
const SessionState kOut = SessionState::signedOut();
const SessionState kIn = SessionState::signedIn(std::nullopt, "1234567812345678");
}  // namespace

TEST(Guard, Table) {
  struct Case {
    const char* path;
    const SessionState* session;
    std::optional<std::string> to;
  };
  // Signed out, only /welcome, /login and the /recovery pages stay; signed in, /, /welcome and
  // /login go to /app; while restoring or after a keyring error, everything but / goes back to /.
  const Case cases[] = {
      {"/", &kRestoring, std::nullopt},
      {"/app", &kRestoring, "/"},
      {"/welcome", &kRestoring, "/"},
      {"/", &kKeyring, std::nullopt},
      {"/app", &kKeyring, "/"},
      {"/login", &kKeyring, "/"},
      {"/", &kOut, "/welcome"},
      {"/reveal", &kOut, "/welcome"},
      {"/app", &kOut, "/welcome"},
      {"/app/devices", &kOut, "/welcome"},
      {"/welcome", &kOut, std::nullopt},
      {"/login", &kOut, std::nullopt},
      {"/recovery", &kOut, std::nullopt},
      {"/recovery/code", &kOut, std::nullopt},
      {"/", &kIn, "/app"},
      {"/welcome", &kIn, "/app"},
      {"/login", &kIn, "/app"},
      {"/recovery", &kIn, std::nullopt},
      {"/recovery/code", &kIn, std::nullopt},
      {"/reveal", &kIn, std::nullopt},
      {"/app", &kIn, std::nullopt},
      {"/app/split-tunnel", &kIn, std::nullopt},
  };
  // Streaming c.path names the failing row.
  for (const auto& c : cases) EXPECT_EQ(guardRedirect(c.path, *c.session), c.to) << c.path;
}

TEST(Router, FollowsTheSessionFromSplashToWelcomeToTheShell) {
  FakeSession session;
  Router router(session);
  EXPECT_EQ(router.state().current().path, "/");
  // A go that the guard rejects leaves the splash in place.
  router.go("/app");
  EXPECT_EQ(router.state().current().path, "/");
  session.set(kOut);
  EXPECT_EQ(router.state().current().path, "/welcome");
  // Only the session-driven move to /welcome has counted as a change so far.
  EXPECT_EQ(router.state().changeCounter, 1);
  session.set(kIn);
  EXPECT_EQ(router.state().current().path, "/app");
  // The move to /app replaces the stack, so there is nothing to pop back to.
  EXPECT_FALSE(router.state().canPop());
}

TEST(Router, SignOutUnderAPushedPageLandsOnWelcomeWithNoBackControl) {
  FakeSession session;
  session.set(kIn);
  Router router(session);
  EXPECT_EQ(router.state().current().path, "/app");
  router.push("/app/devices");
  EXPECT_TRUE(router.state().canPop());
  // The redirect also clears the pushed page, so back cannot return into the signed-in shell.
  session.set(kOut);
  EXPECT_EQ(router.state().current().path, "/welcome");
  EXPECT_FALSE(router.state().canPop());
}

TEST(Router, RecoveryCodeNeedsItsArguments) {
  FakeSession session;
  session.set(kOut);
  Router router(session);
  // Without RecoveryCodeArgs the code page falls back to /recovery.
  router.go("/recovery/code");
  EXPECT_EQ(router.state().current().path, "/recovery");
  router.go("/recovery/code", RecoveryCodeArgs{"a@b.c", OtpStart{"req", 60}});
  EXPECT_EQ(router.state().current().path, "/recovery/code");
  ASSERT_TRUE(router.state().current().extra);
  EXPECT_EQ(router.state().current().extra->otp.requestId, "req");
}

TEST(Router, PopReturnsToThePageBelowAndRechecksIt) {
  FakeSession session;
  session.set(kIn);
  Router router(session);
  router.push("/app/email");
  router.pop();
  EXPECT_EQ(router.state().current().path, "/app");
  router.pop();  // nothing below: stays
  EXPECT_EQ(router.state().current().path, "/app");
}
