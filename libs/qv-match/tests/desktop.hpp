#pragma once
// A synthetic 1920x1080 desktop full of near-identical widgets, as real
// toolbars and dialogs have them: a toolbar of icons, a dialog with a grid of
// buttons and six cards, a side panel of small icons and one-line menu
// entries, each set alike in size and frame and differing only in one
// character of its label. `scale` draws the widgets as a desktop with that
// scaling factor would (1.25 on many laptops).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "do_zave/types.hpp"

namespace qv_match::testing {

struct Desktop {
  do_zave::RgbaImage image;
  std::vector<cv::Rect> icons;        // 64 x 64 at scale 1
  std::vector<cv::Rect> buttons;      // 128 x 44 at scale 1
  std::vector<cv::Rect> cards;        // 200 x 150 at scale 1
  std::vector<cv::Rect> small_icons;  // 16, 20 and 24 pixels a side at scale 1
  std::vector<cv::Rect> strips;       // 20 pixels high at scale 1, one menu entry each
};

inline Desktop synthetic_desktop(double scale, std::uint32_t seed = 5) {
  const auto px = [scale](double v) { return int(std::lround(v * scale)); };
  const auto box = [&](double x, double y, double w, double h) { return cv::Rect(px(x), px(y), px(w), px(h)); };
  const int thick = std::max(1, int(std::lround(scale)));
  const auto label = [&](cv::Mat& img, const std::string& text, cv::Point at, double size, cv::Scalar colour,
                         int weight = 1) {
    const int stroke = std::max(1, int(std::lround(weight * scale)));
    cv::putText(img, text, at, cv::FONT_HERSHEY_SIMPLEX, size * scale, colour, stroke, cv::LINE_AA);
  };

  // Wallpaper: a diagonal gradient with a little blocky noise, then a few
  // plain windows further down.
  cv::Mat bgr(1080, 1920, CV_8UC3);
  std::mt19937 rng(seed);
  for (int y = 0; y < bgr.rows; ++y) {
    for (int x = 0; x < bgr.cols; ++x) {
      const int n = int((rng() % 17)) - 8;
      const int g = (x + y) * 120 / (bgr.cols + bgr.rows);
      bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(160 - g / 2 + n),
                                          cv::saturate_cast<uchar>(90 + g / 3 + n),
                                          cv::saturate_cast<uchar>(60 + g + n));
    }
  }
  for (int i = 0; i < 6; ++i) {
    const cv::Rect r = box(40 + i * 240, 500 + (i % 3) * 90, 220, 240);
    cv::rectangle(bgr, r, cv::Scalar(235, 235, 235), cv::FILLED);
    cv::rectangle(bgr, cv::Rect(r.x, r.y, r.width, px(24)), cv::Scalar(90, 60, 40), cv::FILLED);
    label(bgr, "Fenster " + std::to_string(i + 1), {r.x + px(8), r.y + px(17)}, 0.45, cv::Scalar(255, 255, 255));
  }

  Desktop d;
  // Toolbar: twelve icons, one frame and emblem, a letter each (of like
  // weight: next to a bold letter, a thin I is barely a difference).
  cv::rectangle(bgr, box(0, 0, 1536, 92), cv::Scalar(225, 225, 225), cv::FILLED);
  for (int i = 0; i < 12; ++i) {
    const cv::Rect r = box(16 + i * 72, 14, 64, 64);
    d.icons.push_back(r);
    cv::rectangle(bgr, r, cv::Scalar(120, 120, 120), thick);
    const cv::Rect fill = box(16 + i * 72 + 6, 20, 52, 52);
    for (int yy = 0; yy < fill.height; ++yy) {
      const int v = yy * 80 / fill.height;
      cv::line(bgr, {fill.x, fill.y + yy}, {fill.x + fill.width - 1, fill.y + yy}, cv::Scalar(230 - v, 170 - v, 60));
    }
    cv::circle(bgr, {r.x + px(50), r.y + px(14)}, px(6), cv::Scalar(40, 200, 240), cv::FILLED, cv::LINE_AA);
    label(bgr, std::string(1, "ABCDEGHKMNOP"[i]), {r.x + px(14), r.y + px(50)}, 1.3, cv::Scalar(255, 255, 255), 3);
  }

  // Dialog with a 5 x 5 grid of buttons "Option A" ... "Option Y" and two rows
  // of cards "Projekt 1" ... "Projekt 6"; labels start at the same spot, so only the last
  // character tells two buttons apart.
  cv::rectangle(bgr, box(24, 104, 1488, 380), cv::Scalar(238, 238, 238), cv::FILLED);
  cv::rectangle(bgr, box(24, 104, 1488, 28), cv::Scalar(70, 70, 70), cv::FILLED);
  label(bgr, "Einstellungen", {px(36), px(124)}, 0.5, cv::Scalar(255, 255, 255));
  for (int row = 0; row < 5; ++row) {
    for (int col = 0; col < 5; ++col) {
      const cv::Rect r = box(40 + col * 144, 148 + row * 62, 128, 44);
      d.buttons.push_back(r);
      for (int yy = 0; yy < r.height; ++yy) {
        const uchar v = cv::saturate_cast<uchar>(248 - yy * 30 / r.height);
        cv::line(bgr, {r.x, r.y + yy}, {r.x + r.width - 1, r.y + yy}, cv::Scalar(v, v, v));
      }
      cv::rectangle(bgr, r, cv::Scalar(140, 140, 140), thick);
      label(bgr, std::string("Option ") + char('A' + row * 5 + col), {r.x + px(14), r.y + px(29)}, 0.6,
            cv::Scalar(30, 30, 30), 2);
    }
  }
  for (int i = 0; i < 6; ++i) {
    const cv::Rect r = box(780 + (i % 3) * 216, 148 + (i / 3) * 166, 200, 150);
    d.cards.push_back(r);
    cv::rectangle(bgr, r, cv::Scalar(255, 255, 255), cv::FILLED);
    cv::rectangle(bgr, r, cv::Scalar(160, 160, 160), thick);
    cv::rectangle(bgr, box(780 + (i % 3) * 216, 148 + (i / 3) * 166, 200, 30), cv::Scalar(160, 110, 50), cv::FILLED);
    label(bgr, "Projekt " + std::to_string(i + 1), {r.x + px(10), r.y + px(21)}, 0.55, cv::Scalar(255, 255, 255));
    cv::rectangle(bgr, box(780 + (i % 3) * 216 + 10, 148 + (i / 3) * 166 + 42, 60, 60), cv::Scalar(90, 170, 90),
                  cv::FILLED);
    for (int line = 0; line < 4; ++line) {
      cv::rectangle(bgr, box(780 + (i % 3) * 216 + 80, 148 + (i / 3) * 166 + 46 + line * 16, 100 - line * 14, 6),
                    cv::Scalar(190, 190, 190), cv::FILLED);
    }
    label(bgr, "Offnen", {r.x + px(10), r.y + px(136)}, 0.45, cv::Scalar(160, 110, 50));
  }

  // The free end of the toolbar: three rows of small icons (16, 20, 24
  // pixels), one frame and fill a row, a letter each; beside the cards a menu
  // of one-line entries "Eintrag 1" ... "Eintrag 12", 20 pixels high.
  const int small_sides[] = {16, 20, 24};
  const int small_rows[] = {6, 28, 56};
  for (int row = 0; row < 3; ++row) {
    const int side = small_sides[row];
    for (int i = 0; i < 10; ++i) {
      const cv::Rect r = box(900 + i * (side + 10), small_rows[row], side, side);
      d.small_icons.push_back(r);
      cv::rectangle(bgr, r, cv::Scalar(200, 150, 70), cv::FILLED);
      cv::rectangle(bgr, r, cv::Scalar(110, 80, 40), thick);
      label(bgr, std::string(1, "ABDEHKMNPR"[i]), {r.x + px(side / 4.0), r.y + r.height - px(side / 4.0)}, side / 40.0,
            cv::Scalar(255, 255, 255), 1);
    }
  }
  for (int i = 0; i < 12; ++i) {
    const cv::Rect r = box(1420, 140 + i * 22, 88, 20);
    d.strips.push_back(r);
    if (i % 4 == 3) cv::rectangle(bgr, r, cv::Scalar(250, 250, 250), cv::FILLED);
    label(bgr, "Eintrag " + std::to_string(i + 1), {r.x + px(4), r.y + px(14)}, 0.42, cv::Scalar(40, 40, 40));
  }

  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  d.image = do_zave::RgbaImage(std::uint32_t(rgba.cols), std::uint32_t(rgba.rows),
                               std::vector<std::uint8_t>(rgba.datastart, rgba.dataend));
  return d;
}

// A dialog of 144 buttons "Taste 1" ... "Taste 144", alike in size, fill and
// frame, on a faintly noisy panel. Low-texture cuts of it (the top edge of a
// button with the top of its label) score 0.97 to 0.999 at their look-alikes,
// which at half size can beat the exact copy.
struct ButtonWall {
  do_zave::RgbaImage image;
  std::vector<cv::Rect> buttons;  // 128 x 40
};

// The top edge of a button with the top of the end of its label.
inline cv::Rect top_edge(const cv::Rect& button, int dx = 90, int dy = -4) {
  return cv::Rect(button.x + dx, button.y + dy, 32, 32);
}

inline ButtonWall button_wall(std::uint32_t seed = 7) {
  cv::Mat bgr(1080, 1920, CV_8UC3, cv::Scalar(238, 238, 238));
  std::mt19937 rng(seed);
  for (int y = 0; y < bgr.rows; ++y) {
    for (int x = 0; x < bgr.cols; ++x) {
      const int n = int(rng() % 5) - 2;
      cv::Vec3b& p = bgr.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) p[c] = cv::saturate_cast<uchar>(p[c] + n);
    }
  }
  ButtonWall wall;
  for (int row = 0; row < 12; ++row) {
    for (int col = 0; col < 12; ++col) {
      const cv::Rect r(40 + col * 150, 40 + row * 84, 128, 40);
      wall.buttons.push_back(r);
      for (int yy = 0; yy < r.height; ++yy) {
        const uchar v = cv::saturate_cast<uchar>(250 - yy * 24 / r.height);
        cv::line(bgr, {r.x, r.y + yy}, {r.x + r.width - 1, r.y + yy}, cv::Scalar(v, v, v));
      }
      cv::rectangle(bgr, r, cv::Scalar(150, 150, 150), 1);
      cv::putText(bgr, "Taste " + std::to_string(row * 12 + col + 1), {r.x + 12, r.y + 27}, cv::FONT_HERSHEY_SIMPLEX,
                  0.5, cv::Scalar(40, 40, 40), 1, cv::LINE_AA);
    }
  }
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  wall.image = do_zave::RgbaImage(std::uint32_t(rgba.cols), std::uint32_t(rgba.rows),
                                  std::vector<std::uint8_t>(rgba.datastart, rgba.dataend));
  return wall;
}

}  // namespace qv_match::testing
