#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_portal.hpp"
#include "korvane_wait.hpp"
#include "private_bus.hpp"
#include "qv_shell/assets.hpp"
#include "qv_shell/color_scheme.hpp"
#include "qv_shell/context.hpp"
#include "qv_shell/dialogs.hpp"
#include "qv_shell/page_message.hpp"
#include "qv_shell/shell_ops.hpp"
#include "qv_shell/window_size.hpp"

static auto* const bus_env = ::testing::AddGlobalTestEnvironment(new qv_portal::testing::PrivateBusEnvironment);

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qv_shell;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const fs::path kDist = fs::path(KORVANE_SOURCE_DIR) / "app/shell/tests/dist";

}  // namespace

TEST(MimeTypes, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-DXmpCkss.js", "text/javascript"},
      {"/assets/INDEX.JS", "text/javascript"},
      {"/assets/chunk.mjs", "text/javascript"},
      {"/assets/index-k4mRD_Dd.css", "text/css"},
      {"/media/sprites.svg", "image/svg+xml"},
      {"/a.woff2", "font/woff2"},
      {"/a.json", "application/json"},
      {"/a.png", "image/png"},
      {"/noext", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_type_for(path), mime) << path;
}

TEST(Version, ParsesSemanticVersions) {
  auto v = parse_version("0.1.0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->text, "0.1.0");
  EXPECT_TRUE(parse_version("1.22.333-rc.1+build.5"));
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "1.2.3-", "1.2.3+", "-1.2.3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(Context, WindowAndIcon) {
  auto table = AssetTable::from_resources("/korvane/app");
  ASSERT_TRUE(table) << table.error();
  const ShellContext ctx = generate_app_context(*table);
  EXPECT_EQ(ctx.product_name, "Korvane");
  EXPECT_EQ(ctx.version.text, "0.1.0");
  EXPECT_EQ(ctx.package_name, "qv-app");
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.title, "Korvane");
  EXPECT_EQ(std::pair(ctx.window.width, ctx.window.height), std::pair(1280, 800));
  EXPECT_EQ(std::pair(ctx.window.min_width, ctx.window.min_height), std::pair(960, 640));
  EXPECT_EQ(ctx.window.background, (std::array<std::uint8_t, 4>{0x1e, 0x29, 0x3b, 0xff}));
  ASSERT_EQ(ctx.icon_rgba.size(), 32u * 32u * 4u);
  // Transparent corners, an opaque body.
  EXPECT_EQ(ctx.icon_rgba[3], 0);
  EXPECT_EQ(ctx.icon_rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(WindowSize, FitsTheWorkAreaWithinTheMinimum) {
  const WindowSize preferred{1280, 800};
  const WindowSize minimum{960, 640};
  struct Case {
    const char* what;
    WindowSize work_area;
    WindowSize frame;
    WindowSize expected;
  } const cases[] = {
      {"a large screen keeps the configured size", {1920, 1080}, {0, 40}, {1280, 800}},
      {"fits exactly with its title bar", {1280, 840}, {0, 40}, {1280, 800}},
      {"one pixel short gives up one pixel", {1280, 839}, {0, 40}, {1280, 799}},
      {"the 1280x720 test desktop", {1280, 720}, {0, 37}, {1280, 683}},
      {"a 1366x768 laptop with a 27 px panel", {1366, 741}, {0, 40}, {1280, 701}},
      {"narrower than the window", {1100, 1000}, {0, 40}, {1100, 800}},
      {"side borders count against the width", {1100, 1000}, {10, 40}, {1090, 800}},
      {"smaller than the minimum keeps the minimum", {800, 600}, {0, 40}, {960, 640}},
      {"the minimum exactly", {960, 680}, {0, 40}, {960, 640}},
      {"no frame", {1280, 720}, {0, 0}, {1280, 720}},
      {"an unknown work area keeps the configured size", {0, 0}, {0, 40}, {1280, 800}},
  };
  for (const auto& c : cases) {
    const WindowSize got = fit_window_size(preferred, minimum, c.work_area, c.frame);
    EXPECT_EQ(got.width, c.expected.width) << c.what;
    EXPECT_EQ(got.height, c.expected.height) << c.what;
  }
}

TEST(Assets, EveryEmbeddedFileEqualsTheFileOnDisk) {
  auto table = AssetTable::from_resources("/korvane/app/");
  ASSERT_TRUE(table) << table.error();
  std::size_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    const std::string path = (fs::path("/") / fs::relative(entry.path(), kDist)).generic_string();
    auto asset = table->find(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->bytes.view(), read_file(entry.path())) << path;
    EXPECT_EQ(asset->mime, mime_type_for(path));
  }
  EXPECT_EQ(table->size(), on_disk);
  // The entry page also answers the bare root.
  ASSERT_TRUE(table->find("/"));
  EXPECT_EQ(table->find("/")->bytes.view(), read_file(kDist / "index.html"));
}

TEST(Assets, OnlyPathsInTheTableAreServed) {
  auto table = AssetTable::from_resources("/korvane/app");
  ASSERT_TRUE(table);
  for (const char* path : {"/missing.js", "/assets", "/assets/", "/assets/../index.html", "/./index.html", "index.html",
                           "//index.html", "/../app/index.html"}) {
    EXPECT_FALSE(table->find(path)) << path;
  }
  // Resources of other libraries in the binary (GTK's own) are out of reach.
  auto gtk = AssetTable::from_resources("/org/gtk/libgtk");
  EXPECT_FALSE(gtk);
}

TEST(Assets, BundleWithoutEntryPageIsRefused) {
  auto table = AssetTable::from_resources("/korvane/nothing-here");
  ASSERT_FALSE(table);
  EXPECT_NE(table.error().find("index.html"), std::string::npos);
}

TEST(ShellOps, AllowListAndRefusal) {
  for (const char* allowed : {"window.show", "window.hide", "window.setFocus", "window.setFullscreen", "window.setSize",
                              "window.minimize", "window.maximize", "window.unmaximize", "dialog.open", "dialog.save",
                              "dialog.message", "app.name", "app.version"}) {
    EXPECT_TRUE(allowed_shell_op(allowed, false)) << allowed;
  }
  for (const char* refused :
       {"window.close", "window.setTitle", "window.create", "window.startDragging", "window.setPosition",
        "webview.create", "shell.open", "", "WINDOW.SHOW", "window.show ", "test.emitFromThread"}) {
    EXPECT_FALSE(allowed_shell_op(refused, false)) << refused;
  }
  EXPECT_TRUE(allowed_shell_op("test.emitFromThread", true));
  EXPECT_EQ(refused_shell_op_text("window.close"), "shell operation `window.close` is not allowed");
}

namespace {

// A command message whose args hold `levels` nested arrays around `inner`.
std::string nested_message(std::size_t levels, std::string_view inner = "1") {
  return R"({"cmd":"get_config","args":)" + std::string(levels, '[') + std::string(inner) + std::string(levels, ']') +
         "}";
}

}  // namespace

TEST(PageMessage, NestingIsBoundedBeforeParsing) {
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      // The message object is the first level.
      {nested_message(kMaxMessageDepth - 1), false},
      {nested_message(kMaxMessageDepth), true},
      {nested_message(100'000), true},
      {R"({"op":"window.show","args":{"a":)" + std::string(200, '{') + "}", true},
      // Brackets inside strings, escaped quotes included, are text.
      {R"({"cmd":"x","args":{"s":")" + std::string(500, '[') + R"(\")" + std::string(500, '{') + R"("}})", false},
      {R"({"cmd":"x","args":{"s":"\\"}, "t":)" + nested_message(kMaxMessageDepth - 2) + "}", false},
      {R"({"cmd":"x","args":{"s":"\\"}, "t":)" + nested_message(kMaxMessageDepth - 1) + "}", true},
      // Closing brackets never take the count below zero.
      {"]]]]" + nested_message(kMaxMessageDepth), true},
  };
  for (const auto& c : cases) {
    const auto shown = c.text.substr(0, 80);
    EXPECT_EQ(json_nesting_exceeds(c.text, kMaxMessageDepth), c.refused) << shown;
    const auto decoded = decode_page_message(c.text);
    if (c.refused) {
      ASSERT_FALSE(decoded) << shown;
      EXPECT_EQ(decoded.error(), "message to the back end nested deeper than 128 levels");
    } else {
      EXPECT_TRUE(decoded || decoded.error() == kMalformedMessage) << shown;
    }
  }
  auto deepest = decode_page_message(nested_message(kMaxMessageDepth - 1));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->name, "get_config");
  EXPECT_TRUE(deepest->args.is_array());
}

TEST(PageMessage, NameKindAndArguments) {
  using Kind = PageMessage::Kind;
  struct Case {
    const char* text;
    std::optional<Kind> kind;  // none: malformed
    const char* name;
    const char* args;
  };
  const Case cases[] = {
      {R"({"cmd":"read_script","args":{"name":"a"}})", Kind::Command, "read_script", R"({"name":"a"})"},
      {R"({"cmd":"get_config"})", Kind::Command, "get_config", "{}"},
      {R"({"cmd":"x","args":null})", Kind::Command, "x", "null"},
      {R"({"op":"window.show","args":[1]})", Kind::ShellOp, "window.show", "[1]"},
      {R"({"cmd":1,"op":"app.name"})", Kind::ShellOp, "app.name", "{}"},
      {R"({"cmd":"a","op":"b"})", Kind::Command, "a", "{}"},
      {R"({"args":{}})", std::nullopt, "", ""},
      {R"(["cmd","x"])", std::nullopt, "", ""},
      {R"({"cmd":"x")", std::nullopt, "", ""},
      {"", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_page_message(c.text);
    if (!c.kind) {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error(), "malformed message to the back end");
      continue;
    }
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(decoded->kind, *c.kind) << c.text;
    EXPECT_EQ(decoded->name, c.name) << c.text;
    EXPECT_EQ(decoded->args, json::parse(c.args)) << c.text;
  }
}

TEST(Dialogs, FiltersMatchExtensionsInAnyCase) {
  EXPECT_EQ(case_insensitive_pattern("png"), "*.[pP][nN][gG]");
  EXPECT_EQ(case_insensitive_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
  EXPECT_EQ(case_insensitive_pattern("*"), "*");
  EXPECT_EQ(case_insensitive_pattern("a[1]"), "*.[aA][[]1[]]");

  GtkFileFilter* filter = make_gtk_filter({"Bilder", {"png", "jpg", "jpeg", "webp", "bmp", "gif"}});
  g_object_ref_sink(filter);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Bilder");
  const std::pair<const char*, bool> names[] = {
      {"shot.png", true},   {"SHOT.PNG", true}, {"a.JpG", true},   {"b.jpeg", true}, {"c.GIF", true},
      {"d.png.txt", false}, {"png", false},     {"e.rhai", false}, {"f.pn", false},
  };
  for (const auto& [name, expected] : names) {
    GtkFileFilterInfo info{};
    info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
    info.filename = name;
    info.display_name = name;
    EXPECT_EQ(static_cast<bool>(gtk_file_filter_filter(filter, &info)), expected) << name;
  }
  g_object_unref(filter);
}

TEST(Dialogs, RequestDecoding) {
  auto open = parse_open_request(json::parse(R"({"title":"Projekt öffnen","directory":true,"multiple":false,
      "filters":[{"name":"Bilder","extensions":["png","jpg"]}],"defaultPath":"/tmp","extra":1})"));
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->title, "Projekt öffnen");
  EXPECT_TRUE(open->directory);
  ASSERT_EQ(open->filters.size(), 1u);
  EXPECT_EQ(open->filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  EXPECT_TRUE(parse_open_request(json(nullptr)));
  EXPECT_TRUE(parse_save_request(json::object()));

  const std::pair<const char*, const char*> bad[] = {
      {R"({"title":5})", "`title`"},
      {R"({"directory":"yes"})", "`directory`"},
      {R"({"filters":{}})", "`filters`"},
      {R"({"filters":[{"name":"x","extensions":[1]}]})", "`filters`"},
      {R"([1,2])", "object"},
  };
  for (const auto& [text, mention] : bad) {
    auto r = parse_open_request(json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(mention), std::string::npos) << r.error();
  }
  auto message = parse_message_request(json{{"message", "Löschen fehlgeschlagen: x"}, {"kind", "error"}});
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "Löschen fehlgeschlagen: x");
  EXPECT_FALSE(parse_message_request(json{{"kind", "fatal"}}));
}

TEST(Dialogs, ScriptedAnswersInOrderAndLogged) {
  const fs::path dir = fs::temp_directory_path() / ("qv-shell-dialogs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "answers", log = dir / "log";
  std::ofstream(script) << "/tmp/eins.png\n-\n\n";
  DialogScript dialogs(script.string(), log.string());
  EXPECT_EQ(dialogs.next_answer(), "/tmp/eins.png");
  EXPECT_EQ(dialogs.next_answer(), std::nullopt);  // "-"
  EXPECT_EQ(dialogs.next_answer(), std::nullopt);  // empty line
  // A test appends an answer while the program runs: the next dialog takes it.
  std::ofstream(script, std::ios::app) << "/tmp/fünf dir\r\n";
  EXPECT_EQ(dialogs.next_answer(), "/tmp/fünf dir");
  EXPECT_EQ(dialogs.next_answer(), std::nullopt);  // no line for this one

  dialogs.record(json{{"kind", "open"}, {"title", "Bild wählen"}});
  dialogs.record(json{{"kind", "message"}, {"message", std::string("bad \xff byte")}});
  std::ifstream in(log);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(json::parse(first)["title"], "Bild wählen");
  EXPECT_EQ(json::parse(second)["kind"], "message");
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Colour scheme through a Settings portal on the private test bus.

namespace {

constexpr const char* kSettingsXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

class ColorSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
    ASSERT_TRUE(conn_) << error->message;
  }
  void TearDown() override {
    watcher_.reset();
    fake_.reset();
    if (conn_) g_object_unref(conn_);
    if (ctx_) {
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
      g_main_context_pop_thread_default(ctx_);
      g_main_context_unref(ctx_);
    }
  }

  // legacy: a version 1 portal without ReadOne whose Read nests the value.
  void serve(std::uint32_t scheme, bool legacy) {
    fake_ = std::make_unique<qv_portal::testing::FakePortal>();
    ASSERT_TRUE(fake_->ok());
    fake_->export_object("/org/freedesktop/portal/desktop", kSettingsXml,
                         [scheme, legacy](qv_portal::testing::Invocation& inv) {
                           const auto& m = inv.method();
                           if (m == "ReadOne" && !legacy) {
                             inv.reply(g_variant_new("(v)", g_variant_new_uint32(scheme)));
                           } else if (m == "Read") {
                             inv.reply(g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme))));
                           } else {
                             inv.fail("org.freedesktop.DBus.Error.UnknownMethod", "no such method");
                           }
                         });
    ASSERT_TRUE(fake_->own_name());
  }

  void start() {
    watcher_ = std::make_unique<ColorSchemeWatcher>(conn_, [this](std::uint32_t s) { seen_.push_back(s); });
  }

  // Iterates the watcher's context until `n` values arrived (or the limit for a hang passed).
  void wait_for(std::size_t n, std::chrono::milliseconds limit = korvane_test::hang_limit()) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (seen_.size() < n && std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(ctx_, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void emit_changed(const char* ns, const char* key, std::uint32_t value) {
    fake_->run_on_thread([&] {
      g_dbus_connection_emit_signal(fake_->connection(), nullptr, "/org/freedesktop/portal/desktop",
                                    "org.freedesktop.portal.Settings", "SettingChanged",
                                    g_variant_new("(ssv)", ns, key, g_variant_new_uint32(value)), nullptr);
    });
  }

  GMainContext* ctx_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::unique_ptr<qv_portal::testing::FakePortal> fake_;
  std::unique_ptr<ColorSchemeWatcher> watcher_;
  std::vector<std::uint32_t> seen_;
};

}  // namespace

TEST_F(ColorSchemeTest, ReadsThenFollowsChanges) {
  serve(1, false);
  start();
  wait_for(1);
  ASSERT_EQ(seen_, std::vector<std::uint32_t>{1});
  // Another key of the namespace, and another namespace, change nothing.
  emit_changed("org.freedesktop.appearance", "accent-color", 7);
  emit_changed("org.gnome.desktop.interface", "color-scheme", 9);
  emit_changed("org.freedesktop.appearance", "color-scheme", 2);
  wait_for(2);
  EXPECT_EQ(seen_, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(ColorSchemeTest, OldPortalAnswersThroughRead) {
  serve(1, true);
  start();
  wait_for(1);
  EXPECT_EQ(seen_, std::vector<std::uint32_t>{1});
  ASSERT_FALSE(fake_->calls_of("Read").empty());
}

TEST_F(ColorSchemeTest, NoPortalReportsNothing) {
  start();
  wait_for(1, std::chrono::milliseconds(300));
  EXPECT_TRUE(seen_.empty());
  watcher_.reset();  // destroyed with its call finished or cancelled: no use after free
}

TEST_F(ColorSchemeTest, DestroyedWhileTheReadIsOutstanding) {
  fake_ = std::make_unique<qv_portal::testing::FakePortal>();
  ASSERT_TRUE(fake_->ok());
  fake_->export_object("/org/freedesktop/portal/desktop", kSettingsXml, [](qv_portal::testing::Invocation&) {});
  ASSERT_TRUE(fake_->own_name());
  start();
  for (int i = 0; i < 20; ++i) g_main_context_iteration(ctx_, FALSE);
  watcher_.reset();
  for (int i = 0; i < 50; ++i) {
    g_main_context_iteration(ctx_, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(seen_.empty());
}
