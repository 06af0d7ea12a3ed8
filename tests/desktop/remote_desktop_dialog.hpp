#pragma once
// The portal's RemoteDesktop dialog on the headless GNOME test desktop, found
// in screenshots and answered through mutter's own pointer (mutter_remote.hpp).

#include <cmath>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "korvane_wait.hpp"
#include "mutter_remote.hpp"
#include "qv_portal/portal.hpp"

namespace korvane_desktop {

using namespace std::chrono_literals;

// A screenshot through the Screenshot portal (permission seeded by the desktop script).
inline cv::Mat screenshot() {
  qv_portal::CallContext ctx;
  auto proxy = qv_portal::Proxy::create(ctx, qv_portal::kPortalBusName, qv_portal::kPortalObjectPath,
                                        "org.freedesktop.portal.Screenshot", qv_portal::deadline_in(5s));
  if (!proxy) return {};
  const std::string token = qv_portal::new_handle_token();
  qv_portal::Vardict opts;
  opts.add_string("handle_token", token).add_bool("modal", true).add_bool("interactive", false);
  auto r = qv_portal::request(ctx, *proxy, "Screenshot", g_variant_new("(s@a{sv})", "", opts.end()), token,
                              qv_portal::deadline_in(5s));
  if (!r || r->code != 0) return {};
  auto uri = r->results.lookup("uri").as_string();
  if (!uri) return {};
  gchar* path = g_filename_from_uri(uri->c_str(), nullptr, nullptr);
  if (!path) return {};
  cv::Mat img = cv::imread(path, cv::IMREAD_COLOR);
  unlink(path);
  g_free(path);
  return img;
}

// The blue "Share" button of the RemoteDesktop dialog: the centre of its
// pixels, wherever the shell placed the dialog (overview or not).
inline std::optional<cv::Point> share_button(const cv::Mat& img) {
  if (img.empty()) return std::nullopt;
  long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < img.rows / 2; ++y) {
    for (int x = img.cols / 2; x < img.cols; ++x) {
      auto px = img.at<cv::Vec3b>(y, x);  // BGR
      if (px[0] > 200 && std::abs(px[1] - 132) < 30 && std::abs(px[2] - 53) < 30) sx += x, sy += y, ++n;
    }
  }
  if (n < 800) return std::nullopt;
  return cv::Point(static_cast<int>(sx / n), static_cast<int>(sy / n));
}

inline bool share_button_visible(const cv::Mat& img) { return share_button(img).has_value(); }

// How the dialog is drawn: the desktop's scale (its parts grow with it) and
// a place off the dialog for the pointer to rest.
struct DialogLook {
  double scale = 1.0;
  cv::Point away{640, 690};
  // The monitor the dialog shows on, when the screen has several.
  std::optional<cv::Rect> area;
  // Monitor rows of the dialog to tick beside the first (ticked already).
  int more_monitors = 0;
};

// The switch, found by its grey track (off) right below the Share button's
// column: where a dialog listing several monitors scrolls, its lower edge
// says nothing of where the last row is.
inline std::optional<cv::Point> switch_track(const cv::Mat& img, cv::Point share, double scale) {
  auto scaled = [scale](double d) { return static_cast<int>(std::lround(d * scale)); };
  const int x_from = std::max(0, share.x - scaled(60));
  const int x_to = std::min(img.cols, share.x + scaled(10));
  long sx = 0, sy = 0, n = 0;
  int lowest = -1;
  for (int y = img.rows - 1; y > share.y + scaled(40); --y) {
    for (int x = x_from; x < x_to; ++x) {
      const auto px = img.at<cv::Vec3b>(y, x);
      if (px[0] >= 221 && px[0] <= 229 && px[0] == px[1] && px[1] == px[2]) {
        if (lowest < 0) lowest = y;
        if (y >= lowest - scaled(30)) sx += x, sy += y, ++n;
      }
    }
  }
  if (n < scaled(20) * scaled(10)) return std::nullopt;
  return cv::Point(static_cast<int>(sx / n), static_cast<int>(sy / n));
}

// The first monitor row of a dialog that lists several: its centre, below the
// heading under the Share button.
inline cv::Point monitor_row(cv::Point share, double scale, int row) {
  auto scaled = [scale](double d) { return static_cast<int>(std::lround(d * scale)); };
  return cv::Point(share.x - scaled(300), share.y + scaled(113 + 57 * row));
}

// The "Allow remote interaction" switch: in the last row of the dialog, below
// the Share button; found from the dialog's lower edge.
inline std::optional<cv::Point> interaction_switch(const cv::Mat& img, double scale = 1.0) {
  auto share = share_button(img);
  if (!share) return std::nullopt;
  auto scaled = [scale](int d) { return static_cast<int>(std::lround(d * scale)); };
  const int x = share->x + scaled(25);  // between the rows and the dialog edge: no text
  int y = share->y + scaled(40);
  auto light = [&](int yy) {
    auto px = img.at<cv::Vec3b>(yy, x);
    return px[0] > 200 && px[1] > 200 && px[2] > 200;
  };
  if (!light(y)) return std::nullopt;
  while (y + 1 < img.rows && light(y + 1)) ++y;
  return cv::Point(share->x - scaled(22), y - scaled(75));
}

template <typename Pred>
bool wait_screen(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  cv::Mat last;
  while (std::chrono::steady_clock::now() < end) {
    last = screenshot();
    if (pred(last)) return true;
    std::this_thread::sleep_for(200ms);
  }
  // Left for a look at what the desktop showed instead.
  if (const char* dir = std::getenv("KORVANE_DESKTOP_WORKDIR"); dir && !last.empty()) {
    cv::imwrite(std::string(dir) + "/remote-desktop-last.png", last);
  }
  return false;
}

// The part of a screenshot within `area` (all of it without one).
inline cv::Mat within(const cv::Mat& m, const std::optional<cv::Rect>& area) {
  return area && !m.empty() ? m(*area & cv::Rect(0, 0, m.cols, m.rows)) : m;
}

// The screen once it has stopped changing (two screenshots in a row alike,
// within `area` where given: another monitor may go on drawing) with `pred`
// holding for it: a dialog that has finished appearing, a switch drawn in its
// new state. A loaded machine may take long for either.
template <typename Pred>
std::optional<cv::Mat> wait_screen_settled(Pred pred, std::chrono::milliseconds limit,
                                           std::optional<cv::Rect> area = std::nullopt) {
  const auto end = std::chrono::steady_clock::now() + limit;
  cv::Mat last;
  while (std::chrono::steady_clock::now() < end) {
    cv::Mat now = screenshot();
    const bool alike = !now.empty() && !last.empty() && now.size() == last.size() &&
                       cv::norm(within(now, area), within(last, area), cv::NORM_INF) == 0;
    if (alike && pred(now)) return now;
    last = now;
    std::this_thread::sleep_for(100ms);
  }
  if (const char* dir = std::getenv("KORVANE_DESKTOP_WORKDIR"); dir && !last.empty()) {
    cv::imwrite(std::string(dir) + "/remote-desktop-last.png", last);
  }
  return std::nullopt;
}

// Whether the pixels around `at` differ between two screenshots.
inline bool changed_around(const cv::Mat& a, const cv::Mat& b, cv::Point at, int half = 20) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  const cv::Rect box = cv::Rect(at.x - half, at.y - half, 2 * half, 2 * half) & cv::Rect(0, 0, a.cols, a.rows);
  return cv::norm(a(box), b(box), cv::NORM_INF) > 0;
}

// Clicks and then moves the pointer off the dialog, so no hover changes its look.
inline bool click_away(MutterPointer& pointer, double x, double y, cv::Point away = DialogLook{}.away) {
  bool ok = pointer.click(x, y);
  pointer.move(away.x, away.y);
  return ok;
}

// Answers the next RemoteDesktop dialog with "Allow remote interaction"
// switched on and Share, once it has appeared, all within `limit`. Positions
// are found in the dialog's monitor (`look.area`) and clicked there: mutter's
// pointer moves within the primary monitor, where the dialog shows. Where it
// fails, `why` (if given) names the step; the last screenshot is left in
// KORVANE_DESKTOP_WORKDIR.
inline bool grant_remote_interaction(MutterPointer& pointer,
                                     std::chrono::milliseconds limit = korvane_test::hang_limit(), DialogLook look = {},
                                     std::string* why = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  const auto failed = [&](const std::string& step) {
    if (why) *why = step;
    return false;
  };
  pointer.move(look.away.x, look.away.y);
  const auto area = [&](const cv::Mat& m) { return within(m, look.area); };
  const auto settled = [&](auto pred, std::chrono::milliseconds patience) {
    return wait_screen_settled(pred, std::min(patience, left()), look.area);
  };
  const auto settled_switch = [&] {
    return settled([&](const cv::Mat& m) { return interaction_switch(area(m), look.scale).has_value(); }, left());
  };
  // Clicks `what` at `at` on the dialog as `shown` and waits for the pixels
  // around it to change. On a loaded machine a click may come before the
  // dialog takes input and be lost (the switch once stayed off for the rest
  // of the minute): after 10 s with the screen settled and nothing changed
  // there, it is clicked once more.
  const auto click_changes = [&](cv::Point at, const cv::Mat& shown, const std::string& what) {
    const cv::Mat before = area(shown).clone();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!click_away(pointer, at.x, at.y, look.away)) return failed(what + "'s click did not go out");
      const auto patience = attempt == 0 ? std::chrono::milliseconds(10s) : left();
      if (settled([&](const cv::Mat& m) { return changed_around(area(m), before, at); }, patience)) return true;
    }
    return failed(what + " did not change when clicked");
  };
  // The dialog finished appearing before it is clicked.
  auto dialog = settled_switch();
  if (!dialog) return failed("no dialog with its switch, settled");
  auto share = share_button(area(*dialog));
  if (!share) return failed("no Share button");
  for (int row = 1; row <= look.more_monitors; ++row) {
    if (!click_changes(monitor_row(*share, look.scale, row), *dialog, "a monitor row")) return false;
    dialog = settled_switch();
    if (!dialog) return failed("no dialog with its switch after a monitor row's click");
  }
  auto toggle = look.more_monitors > 0 ? switch_track(area(*dialog), *share, look.scale)
                                       : interaction_switch(area(*dialog), look.scale);
  if (!toggle) return failed("no switch");
  // Share only once the switch shows it is on: the session then has a pointer.
  if (!click_changes(*toggle, *dialog, "the switch")) return false;
  if (!click_away(pointer, share->x, share->y, look.away)) return failed("the Share click did not go out");
  return true;
}

}  // namespace korvane_desktop
