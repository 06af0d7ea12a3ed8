#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "fake_portal.hpp"
#include "korvane_wait.hpp"
#include "private_bus.hpp"
#include "qv_portal/portal.hpp"

using namespace qv_portal;
using qv_portal::testing::FakePortal;
using qv_portal::testing::Invocation;
using qv_portal::testing::MethodHandler;

// Fakes only: a bus that activates nothing.
static auto* const bus_env = ::testing::AddGlobalTestEnvironment(new qv_portal::testing::PrivateBusEnvironment);

namespace {

constexpr const char* kXml = R"(<node>
  <interface name="org.example.Thing">
    <method name="Ask">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run inside tests/with-test-env)";
    fake_ = std::make_unique<FakePortal>();
    if (!fake_->ok()) GTEST_SKIP() << "fake portal unavailable: " << fake_->error();
  }
  void TearDown() override { fake_.reset(); }

  void serve(MethodHandler handler) {
    fake_->export_object(kPortalObjectPath, kXml, std::move(handler));
    ASSERT_TRUE(fake_->own_name());
  }

  std::unique_ptr<FakePortal> fake_;
};

std::string token_of(const Invocation& inv) {
  return inv.params().child(1).lookup("handle_token").as_string().value_or("");
}

}  // namespace

TEST(PortalNames, SenderPartAndPaths) {
  EXPECT_EQ(sender_part(":1.42"), "1_42");
  EXPECT_EQ(sender_part("::1.2.3"), "1_2_3");
  EXPECT_EQ(sender_part("1.5"), "1_5");
  EXPECT_EQ(request_path(":1.42", "T"), "/org/freedesktop/portal/desktop/request/1_42/T");
  EXPECT_EQ(session_path(":1.7", "s_x"), "/org/freedesktop/portal/desktop/session/1_7/s_x");
}

TEST(PortalNames, HandleTokensAreFreshAndWellFormed) {
  const std::regex shape("^[a-z]+_[A-Za-z0-9]{10}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = new_handle_token();
    EXPECT_TRUE(std::regex_match(t, shape)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(PortalTest, OneConnectionWithExitOnCloseOff) {
  auto a = session_bus();
  auto b = session_bus();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(g_dbus_connection_get_exit_on_close(*a));
  auto name = unique_name();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->front(), ':');
}

TEST_F(PortalTest, ProxyReadsVersionOrRefusesMissingInterface) {
  std::map<std::string, std::map<std::string, Variant>> props{
      {"org.example.Thing", {{"version", Variant::take(g_variant_new_uint32(3))}}}};
  serve([&](Invocation& inv) { FakePortal::answer_properties(inv, props); });
  CallContext ctx;
  auto p = Proxy::create(ctx, kPortalBusName, kPortalObjectPath, "org.example.Thing");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->version(), 3u);

  // An interface the object does not export.
  auto missing = Proxy::create(ctx, kPortalBusName, kPortalObjectPath, "org.example.Other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::NoSuchInterface);
  EXPECT_NE(missing.error().message.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos)
      << missing.error().message;

  // A readable interface without the property: version 1.
  props["org.example.Thing"].clear();
  auto v1 = Proxy::create(ctx, kPortalBusName, kPortalObjectPath, "org.example.Thing");
  ASSERT_TRUE(v1) << v1.error().message;
  EXPECT_EQ(v1->version(), 1u);
}

TEST_F(PortalTest, NoPeerOnTheBusFailsAtOnce) {
  CallContext ctx;
  auto start = Clock::now();
  auto p = Proxy::create(ctx, "org.example.NobodyHere", kPortalObjectPath, "org.example.Thing",
                         deadline_in(korvane_test::hang_limit()));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, Error::Kind::NoSuchInterface);
  // answered by the bus, not ended by the deadline
  EXPECT_LT(Clock::now() - start, korvane_test::hang_limit() / 2);
}

TEST_F(PortalTest, ResponseSentBeforeTheMethodReplyIsReceived) {
  serve([](Invocation& inv) {
    if (inv.method() != "Ask") return;
    const std::string path = inv.request_path_for(token_of(inv));
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "answer", g_variant_new_string("early"));
    inv.emit_response(path, 0, g_variant_builder_end(&b));
    inv.reply(g_variant_new("(o)", path.c_str()));
  });
  CallContext ctx;
  auto p = Proxy::plain(kPortalBusName, kPortalObjectPath, "org.example.Thing");
  ASSERT_TRUE(p);
  const std::string token = new_handle_token();
  Vardict opts;
  opts.add_string("handle_token", token);
  auto r = request(ctx, *p, "Ask", g_variant_new("(s@a{sv})", "", opts.end()), token,
                   deadline_in(korvane_test::hang_limit()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->code, 0u);
  EXPECT_EQ(r->results.lookup("answer").as_string(), "early");
}

TEST_F(PortalTest, ResponsesOfOtherRequestsAreIgnored) {
  serve([](Invocation& inv) {
    if (inv.method() != "Ask") return;
    const std::string mine = inv.request_path_for(token_of(inv));
    inv.reply(g_variant_new("(o)", mine.c_str()));
    inv.emit_response(inv.request_path_for("korvane_other00000"), 1, nullptr);
    inv.emit_response(mine, 2, nullptr);
  });
  CallContext ctx;
  auto p = Proxy::plain(kPortalBusName, kPortalObjectPath, "org.example.Thing");
  const std::string token = new_handle_token();
  Vardict opts;
  opts.add_string("handle_token", token);
  auto r = request(ctx, *p, "Ask", g_variant_new("(s@a{sv})", "", opts.end()), token);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->code, 2u);
}

TEST_F(PortalTest, FailedCallEndsTheRequestAtOnce) {
  serve([](Invocation& inv) { inv.fail("org.freedesktop.portal.Error.NotAllowed", "not today"); });
  CallContext ctx;
  auto p = Proxy::plain(kPortalBusName, kPortalObjectPath, "org.example.Thing");
  const std::string token = new_handle_token();
  Vardict opts;
  opts.add_string("handle_token", token);
  auto start = Clock::now();
  auto r = request(ctx, *p, "Ask", g_variant_new("(s@a{sv})", "", opts.end()), token,
                   deadline_in(korvane_test::hang_limit()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Failed);
  EXPECT_EQ(r.error().message, "org.freedesktop.portal.Error.NotAllowed: not today");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(PortalTest, SilentPeerRunsIntoTheDeadline) {
  serve([](Invocation& inv) {
    if (inv.method() == "Ask") inv.reply(g_variant_new("(o)", "/x"));  // reply, but never a Response
  });
  CallContext ctx;
  auto p = Proxy::plain(kPortalBusName, kPortalObjectPath, "org.example.Thing");
  const std::string token = new_handle_token();
  Vardict opts;
  opts.add_string("handle_token", token);
  auto start = Clock::now();
  auto r = request(ctx, *p, "Ask", g_variant_new("(s@a{sv})", "", opts.end()), token,
                   deadline_in(std::chrono::milliseconds(300)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Timeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
}

// Another thread can give a wait up: the request ends at once with its own
// kind, and later waits on that context give up too.
TEST_F(PortalTest, AnInterruptedContextGivesItsWaitsUp) {
  serve([](Invocation& inv) {
    if (inv.method() == "Ask") inv.reply(g_variant_new("(o)", "/x"));  // never a Response
  });
  CallContext ctx;
  auto p = Proxy::plain(kPortalBusName, kPortalObjectPath, "org.example.Thing");
  const std::string token = new_handle_token();
  Vardict opts;
  opts.add_string("handle_token", token);
  std::thread stopper([&] {
    while (fake_->calls_of("Ask").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx.interrupt();
  });
  auto r = request(ctx, *p, "Ask", g_variant_new("(s@a{sv})", "", opts.end()), token);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Interrupted);
  EXPECT_TRUE(ctx.interrupted());
  EXPECT_FALSE(ctx.wait([] { return false; }));
  EXPECT_TRUE(ctx.wait([] { return true; })) << "what is done still counts";
}

TEST_F(PortalTest, CallsCarryDescriptorsBothWays) {
  serve([](Invocation& inv) {
    if (inv.method() != "Ask") return;
    ASSERT_EQ(inv.call().fds.size(), 1u);
    inv.reply_with_fds(g_variant_new("(o)", "/x"), {inv.call().fds[0]});
  });
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  CallContext ctx;
  auto p = Proxy::plain(kPortalBusName, kPortalObjectPath, "org.example.Thing");
  Vardict opts;
  auto r = p->call(ctx, "Ask", g_variant_new("(s@a{sv})", "", opts.end()), deadline_in(korvane_test::hang_limit()),
                   {pipefd[1]});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->fds.size(), 1u);
  ASSERT_EQ(write(r->fds[0], "k", 1), 1);
  char c = 0;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  EXPECT_EQ(c, 'k');
  close(r->fds[0]);
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST_F(PortalTest, SignalsReachTheContextOfTheSubscribingThread) {
  serve([](Invocation&) {});
  std::thread worker([&] {
    CallContext ctx;
    int seen = 0;
    auto sub = subscribe(ctx, *session_bus(), kPortalBusName, "/org/example/obj", "org.example.Thing", "Ping",
                         [&](const Variant& body) { seen += static_cast<int>(*body.child(0).as_u32()); });
    ASSERT_TRUE(sub) << sub.error().message;
    auto me = unique_name();
    fake_->run_on_thread([&] {
      g_dbus_connection_emit_signal(fake_->connection(), me->c_str(), "/org/example/obj", "org.example.Thing", "Ping",
                                    g_variant_new("(u)", 5u), nullptr);
    });
    EXPECT_TRUE(ctx.wait([&] { return seen == 5; }, deadline_in(korvane_test::hang_limit())));
  });
  worker.join();
}
