#include "qv_app_lib/recorder/notices.hpp"

#include <algorithm>

namespace qv_app_lib::recorder {

namespace {

bool is_gesture(const TimelineEvent& e) {
  return std::holds_alternative<ClickEvent>(e) || std::holds_alternative<DragEvent>(e);
}

const std::string* early_frame(const TimelineEvent& e) {
  if (const auto* c = std::get_if<ClickEvent>(&e)) return &c->screenshot;
  if (const auto* d = std::get_if<DragEvent>(&e)) return &d->screenshot;
  return nullptr;
}

const char* kind_name(StepNoticeKind k) {
  switch (k) {
    case StepNoticeKind::KorvaneWindow: return "korvane_window";
    case StepNoticeKind::KorvaneNotification: return "korvane_notification";
    case StepNoticeKind::UncertainPoint: return "uncertain_point";
    case StepNoticeKind::AmbiguousAnchor: return "ambiguous_anchor";
    case StepNoticeKind::FlatAnchor: return "flat_anchor";
  }
  return "";
}

}  // namespace

std::uint32_t step_number(const std::vector<TimelineEvent>& events, std::size_t event_index) {
  if (event_index >= events.size() || !is_gesture(events[event_index])) return 0;
  std::uint32_t n = 0;
  for (std::size_t i = 0; i <= event_index; ++i) n += is_gesture(events[i]);
  return n;
}

std::vector<StepNotice> session_notices(const RecordingSession& session) {
  std::vector<StepNotice> out;
  const auto& events = session.events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string* early = early_frame(events[i]);
    if (!early) continue;
    const auto it = session.click_notes.find(*early);
    if (it == session.click_notes.end()) continue;
    if (it->second.on_korvane_window) out.push_back(StepNotice{StepNoticeKind::KorvaneWindow, i, std::nullopt});
    if (it->second.uncertain_point) out.push_back(StepNotice{StepNoticeKind::UncertainPoint, i, std::nullopt});
  }
  // The desktop reports the click on the notification about when the
  // listener records the release, before or after it.
  constexpr std::uint64_t kNear = 1500;
  for (const std::uint64_t t : session.notification_clicks) {
    std::optional<std::size_t> nearest;
    std::uint64_t best = kNear + 1;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (!is_gesture(events[i])) continue;
      const std::uint64_t at = event_offset_ms(events[i]);
      const std::uint64_t d = at > t ? at - t : t - at;
      if (d < best) best = d, nearest = i;
    }
    out.push_back(StepNotice{StepNoticeKind::KorvaneNotification, nearest, std::nullopt});
  }
  return out;
}

nlohmann::json step_notices_to_json(std::vector<StepNotice> notices, const std::vector<TimelineEvent>& events,
                                    const std::map<std::size_t, std::string>& anchor_by_event) {
  std::stable_sort(notices.begin(), notices.end(), [](const StepNotice& a, const StepNotice& b) {
    return a.event_index.value_or(SIZE_MAX) < b.event_index.value_or(SIZE_MAX);
  });
  nlohmann::json out = nlohmann::json::array();
  for (const auto& n : notices) {
    nlohmann::json j;
    j["kind"] = kind_name(n.kind);
    j["step"] = n.event_index ? step_number(events, *n.event_index) : 0;
    j["event_index"] = n.event_index ? nlohmann::json(*n.event_index) : nlohmann::json();
    std::optional<std::string> anchor = n.anchor;
    if (!anchor && n.event_index) {
      if (auto it = anchor_by_event.find(*n.event_index); it != anchor_by_event.end()) anchor = it->second;
    }
    j["anchor"] = anchor ? nlohmann::json(*anchor) : nlohmann::json();
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace qv_app_lib::recorder
