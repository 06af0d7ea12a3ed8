// X11 clipboard over XCB, loaded at run time so that the library needs no X
// libraries to link and a desktop without X11 only loses the clipboard.
// XCB rather than Xlib: it is thread-safe and reports protocol errors per
// request instead of through a process-global error handler.

#include "clipboard.hpp"

#include "do_zave/utf8.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace qv_runtime::script_api {
namespace {

struct Xcb {
#define QV_XCB_FN(name) decltype(&::name) name = nullptr;
  QV_XCB_FN(xcb_connect)
  QV_XCB_FN(xcb_connection_has_error)
  QV_XCB_FN(xcb_disconnect)
  QV_XCB_FN(xcb_get_setup)
  QV_XCB_FN(xcb_setup_roots_iterator)
  QV_XCB_FN(xcb_screen_next)
  QV_XCB_FN(xcb_generate_id)
  QV_XCB_FN(xcb_create_window)
  QV_XCB_FN(xcb_destroy_window)
  QV_XCB_FN(xcb_intern_atom)
  QV_XCB_FN(xcb_intern_atom_reply)
  QV_XCB_FN(xcb_set_selection_owner)
  QV_XCB_FN(xcb_get_selection_owner)
  QV_XCB_FN(xcb_get_selection_owner_reply)
  QV_XCB_FN(xcb_convert_selection)
  QV_XCB_FN(xcb_change_property)
  QV_XCB_FN(xcb_get_property)
  QV_XCB_FN(xcb_get_property_reply)
  QV_XCB_FN(xcb_get_property_value)
  QV_XCB_FN(xcb_get_property_value_length)
  QV_XCB_FN(xcb_delete_property)
  QV_XCB_FN(xcb_send_event)
  QV_XCB_FN(xcb_change_window_attributes)
  QV_XCB_FN(xcb_flush)
  QV_XCB_FN(xcb_poll_for_event)
  QV_XCB_FN(xcb_get_file_descriptor)
  QV_XCB_FN(xcb_get_maximum_request_length)
#undef QV_XCB_FN
  bool ok = false;
  std::string error;
};

const Xcb& xcb() {
  static const Xcb api = [] {
    Xcb a;
    void* h = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      a.error = e ? e : "libxcb.so.1 not found";
      return a;
    }
    bool all = true;
#define QV_XCB_LOAD(name)                                         \
  a.name = reinterpret_cast<decltype(a.name)>(::dlsym(h, #name)); \
  all = all && a.name != nullptr;
    QV_XCB_LOAD(xcb_connect)
    QV_XCB_LOAD(xcb_connection_has_error)
    QV_XCB_LOAD(xcb_disconnect)
    QV_XCB_LOAD(xcb_get_setup)
    QV_XCB_LOAD(xcb_setup_roots_iterator)
    QV_XCB_LOAD(xcb_screen_next)
    QV_XCB_LOAD(xcb_generate_id)
    QV_XCB_LOAD(xcb_create_window)
    QV_XCB_LOAD(xcb_destroy_window)
    QV_XCB_LOAD(xcb_intern_atom)
    QV_XCB_LOAD(xcb_intern_atom_reply)
    QV_XCB_LOAD(xcb_set_selection_owner)
    QV_XCB_LOAD(xcb_get_selection_owner)
    QV_XCB_LOAD(xcb_get_selection_owner_reply)
    QV_XCB_LOAD(xcb_convert_selection)
    QV_XCB_LOAD(xcb_change_property)
    QV_XCB_LOAD(xcb_get_property)
    QV_XCB_LOAD(xcb_get_property_reply)
    QV_XCB_LOAD(xcb_get_property_value)
    QV_XCB_LOAD(xcb_get_property_value_length)
    QV_XCB_LOAD(xcb_delete_property)
    QV_XCB_LOAD(xcb_send_event)
    QV_XCB_LOAD(xcb_change_window_attributes)
    QV_XCB_LOAD(xcb_flush)
    QV_XCB_LOAD(xcb_poll_for_event)
    QV_XCB_LOAD(xcb_get_file_descriptor)
    QV_XCB_LOAD(xcb_get_maximum_request_length)
#undef QV_XCB_LOAD
    a.ok = all;
    if (!all) a.error = "libxcb.so.1 lacks a required function";
    return a;
  }();
  return api;
}

constexpr std::size_t kIncrThreshold = 256 * 1024;  // larger texts go out in INCR chunks
constexpr std::size_t kIncrChunk = 64 * 1024;
constexpr auto kReplyTimeout = std::chrono::seconds(3);
constexpr std::int64_t kStopPollMs = 10;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XPtr = std::unique_ptr<T, FreeDeleter>;

struct Atoms {
  xcb_atom_t clipboard = XCB_NONE, utf8 = XCB_NONE, targets = XCB_NONE, incr = XCB_NONE, text = XCB_NONE,
             mime_utf8 = XCB_NONE, mime_plain = XCB_NONE, property = XCB_NONE;
};

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  const auto& x = xcb();
  auto cookie = x.xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
  XPtr<xcb_intern_atom_reply_t> r(x.xcb_intern_atom_reply(c, cookie, nullptr));
  return r ? r->atom : XCB_NONE;
}

Atoms intern_all(xcb_connection_t* c) {
  Atoms a;
  a.clipboard = intern(c, "CLIPBOARD");
  a.utf8 = intern(c, "UTF8_STRING");
  a.targets = intern(c, "TARGETS");
  a.incr = intern(c, "INCR");
  a.text = intern(c, "TEXT");
  a.mime_utf8 = intern(c, "text/plain;charset=utf-8");
  a.mime_plain = intern(c, "text/plain");
  a.property = intern(c, "KORVANE_CLIPBOARD");
  return a;
}

// A connection with one small unmapped window that receives property changes.
struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = XCB_NONE;
  Atoms atoms;
  // A run's Stop: a wait for the owner's answer ends when it is set.
  const std::atomic<bool>* stop = nullptr;

  ~Connection() {
    if (c) xcb().xcb_disconnect(c);
  }

  static std::expected<std::unique_ptr<Connection>, ClipboardError> open() {
    const auto& x = xcb();
    if (!x.ok) return std::unexpected(ClipboardError{ClipboardErrorKind::ClipboardNotSupported, x.error});
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::unexpected(ClipboardError{ClipboardErrorKind::ClipboardNotSupported, {}});
    auto conn = std::make_unique<Connection>();
    int screen_num = 0;
    conn->c = x.xcb_connect(nullptr, &screen_num);
    if (!conn->c || x.xcb_connection_has_error(conn->c)) {
      return std::unexpected(ClipboardError{ClipboardErrorKind::Unknown,
                                            fmt::format("could not connect to the X11 display {}", display)});
    }
    ::fcntl(x.xcb_get_file_descriptor(conn->c), F_SETFD, FD_CLOEXEC);
    auto it = x.xcb_setup_roots_iterator(x.xcb_get_setup(conn->c));
    for (int i = 0; i < screen_num && it.rem; ++i) x.xcb_screen_next(&it);
    if (!it.rem) return std::unexpected(ClipboardError{ClipboardErrorKind::Unknown, "X11 display has no screen"});
    const xcb_screen_t* screen = it.data;
    conn->window = x.xcb_generate_id(conn->c);
    const std::uint32_t mask_values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    x.xcb_create_window(conn->c, XCB_COPY_FROM_PARENT, conn->window, screen->root, 0, 0, 1, 1, 0,
                        XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, mask_values);
    conn->atoms = intern_all(conn->c);
    if (x.xcb_connection_has_error(conn->c)) {
      return std::unexpected(ClipboardError{ClipboardErrorKind::Unknown, "X11 connection failed"});
    }
    return conn;
  }

  bool stopped() const { return stop && stop->load(std::memory_order_relaxed); }

  // Next event, waiting until `deadline`; nullptr on time-out, a Stop or a
  // broken connection.
  XPtr<xcb_generic_event_t> next_event(std::chrono::steady_clock::time_point deadline) {
    const auto& x = xcb();
    while (true) {
      if (auto* ev = x.xcb_poll_for_event(c)) return XPtr<xcb_generic_event_t>(ev);
      if (x.xcb_connection_has_error(c) || stopped()) return nullptr;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{x.xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, kStopPollMs)));
    }
  }
};

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

// UTF-8 to Latin-1 for the legacy STRING target; nullopt when a character lies outside it.
std::optional<std::string> utf8_to_latin1(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < s.size()) {
      out += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// ---- the owner side --------------------------------------------------------

struct Transfer {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  std::string data;
  std::size_t offset = 0;
};

class Owner {
 public:
  static std::expected<std::shared_ptr<Owner>, ClipboardError> get() {
    static std::mutex m;
    static std::shared_ptr<Owner> owner;
    std::lock_guard lock(m);
    const char* display = std::getenv("DISPLAY");
    const std::string name = display ? display : "";
    if (owner && owner->alive() && owner->display_ == name) return owner;
    auto conn = Connection::open();
    if (!conn) return std::unexpected(conn.error());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return std::unexpected(ClipboardError{ClipboardErrorKind::Unknown, "pipe failed"});
    }
    owner = std::shared_ptr<Owner>(new Owner(std::move(*conn), fds[0], fds[1]));
    owner->display_ = name;
    // The thread keeps the owner alive for as long as the display connection lasts.
    std::thread([o = owner] { o->serve(); }).detach();
    return owner;
  }

  std::expected<void, ClipboardError> set_text(std::string_view text) {
    const auto& x = xcb();
    {
      std::lock_guard lock(mutex_);
      text_.assign(text);
      ++writes_;
    }
    xcb_connection_t* c = conn_->c;
    x.xcb_set_selection_owner(c, conn_->window, conn_->atoms.clipboard, XCB_CURRENT_TIME);
    auto cookie = x.xcb_get_selection_owner(c, conn_->atoms.clipboard);
    XPtr<xcb_get_selection_owner_reply_t> r(x.xcb_get_selection_owner_reply(c, cookie, nullptr));
    wake();  // the reply may have pulled queued events off the socket
    if (!r) return std::unexpected(ClipboardError{ClipboardErrorKind::Unknown, "X11 connection failed"});
    if (r->owner != conn_->window) return std::unexpected(ClipboardError{ClipboardErrorKind::ClipboardOccupied, {}});
    std::lock_guard lock(mutex_);
    owned_ = true;
    return {};
  }

 private:
  Owner(std::unique_ptr<Connection> conn, int wake_r, int wake_w)
      : conn_(std::move(conn)), wake_r_(wake_r), wake_w_(wake_w) {}

  bool alive() const { return !dead_.load(); }

  void wake() {
    const char b = 1;
    [[maybe_unused]] auto n = ::write(wake_w_, &b, 1);
  }

  void serve() {
    const auto& x = xcb();
    xcb_connection_t* c = conn_->c;
    while (true) {
      while (auto* raw = x.xcb_poll_for_event(c)) {
        XPtr<xcb_generic_event_t> ev(raw);
        handle(ev.get());
      }
      if (x.xcb_connection_has_error(c)) break;
      x.xcb_flush(c);
      pollfd p[2] = {{x.xcb_get_file_descriptor(c), POLLIN, 0}, {wake_r_, POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) {
        char buf[64];
        while (::read(wake_r_, buf, sizeof buf) > 0) {
        }
      }
    }
    dead_.store(true);
  }

  void handle(xcb_generic_event_t* ev) {
    switch (ev->response_type & 0x7F) {
      case XCB_SELECTION_REQUEST: on_request(reinterpret_cast<xcb_selection_request_event_t*>(ev)); break;
      case XCB_SELECTION_CLEAR: {
        auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
        if (e->selection == conn_->atoms.clipboard) on_clear();
        break;
      }
      case XCB_PROPERTY_NOTIFY: on_property(reinterpret_cast<xcb_property_notify_event_t*>(ev)); break;
      default: break;  // errors of requests to vanished requestors land here too
    }
  }

  // Another program has taken the clipboard, or had: a clear this thread
  // reads late, after a write has taken the clipboard back, must not drop
  // that write's text. The server tells who owns it now; a write made
  // meanwhile has checked that for itself.
  void on_clear() {
    const auto& x = xcb();
    std::uint64_t writes = 0;
    {
      std::lock_guard lock(mutex_);
      writes = writes_;
    }
    auto cookie = x.xcb_get_selection_owner(conn_->c, conn_->atoms.clipboard);
    XPtr<xcb_get_selection_owner_reply_t> r(x.xcb_get_selection_owner_reply(conn_->c, cookie, nullptr));
    std::lock_guard lock(mutex_);
    if (writes != writes_ || (r && r->owner == conn_->window)) return;
    owned_ = false;
    text_.clear();
  }

  void on_request(xcb_selection_request_event_t* e) {
    const auto& x = xcb();
    const Atoms& a = conn_->atoms;
    xcb_connection_t* c = conn_->c;
    const xcb_atom_t prop = e->property == XCB_NONE ? e->target : e->property;
    bool ok = false;
    std::string text;
    bool owned;
    {
      std::lock_guard lock(mutex_);
      owned = owned_;
      text = text_;
    }
    if (owned && e->selection == a.clipboard) {
      if (e->target == a.targets) {
        const xcb_atom_t list[] = {a.targets, a.utf8, a.mime_utf8, a.text, XCB_ATOM_STRING, a.mime_plain};
        x.xcb_change_property(c, XCB_PROP_MODE_REPLACE, e->requestor, prop, XCB_ATOM_ATOM, 32,
                              static_cast<std::uint32_t>(std::size(list)), list);
        ok = true;
      } else if (e->target == a.utf8 || e->target == a.mime_utf8 || e->target == a.text ||
                 e->target == XCB_ATOM_STRING || e->target == a.mime_plain) {
        std::optional<std::string> data = text;
        xcb_atom_t type = e->target == a.mime_utf8 ? a.mime_utf8 : a.utf8;
        if (e->target == XCB_ATOM_STRING || e->target == a.mime_plain) {
          data = utf8_to_latin1(text);
          type = e->target;
        }
        if (data) {
          ok = true;
          if (data->size() > kIncrThreshold) {
            const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
            x.xcb_change_window_attributes(c, e->requestor, XCB_CW_EVENT_MASK, mask);
            const std::uint32_t size = static_cast<std::uint32_t>(data->size());
            x.xcb_change_property(c, XCB_PROP_MODE_REPLACE, e->requestor, prop, a.incr, 32, 1, &size);
            transfers_.push_back(Transfer{e->requestor, prop, type, std::move(*data), 0});
          } else {
            x.xcb_change_property(c, XCB_PROP_MODE_REPLACE, e->requestor, prop, type, 8,
                                  static_cast<std::uint32_t>(data->size()), data->data());
          }
        }
      }
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = e->time;
    n.requestor = e->requestor;
    n.selection = e->selection;
    n.target = e->target;
    n.property = ok ? prop : XCB_NONE;
    char buf[32] = {};  // send_event always copies 32 bytes
    std::memcpy(buf, &n, sizeof n);
    x.xcb_send_event(c, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT, buf);
    x.xcb_flush(c);
  }

  void on_property(xcb_property_notify_event_t* e) {
    if (e->state != XCB_PROPERTY_DELETE) return;
    const auto& x = xcb();
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != e->window || it->property != e->atom) continue;
      const std::size_t n = std::min(kIncrChunk, it->data.size() - it->offset);
      x.xcb_change_property(conn_->c, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                            static_cast<std::uint32_t>(n), it->data.data() + it->offset);
      it->offset += n;
      if (n == 0) transfers_.erase(it);  // the empty chunk ends the transfer
      x.xcb_flush(conn_->c);
      return;
    }
  }

  std::unique_ptr<Connection> conn_;
  std::string display_;
  int wake_r_;
  int wake_w_;
  std::atomic<bool> dead_{false};
  std::mutex mutex_;
  std::string text_;
  bool owned_ = false;
  std::uint64_t writes_ = 0;         // counts set_text calls
  std::vector<Transfer> transfers_;  // serve thread only
};

// ---- the reading side -------------------------------------------------------

struct Reply {
  xcb_atom_t type = XCB_NONE;
  std::string data;
};

std::expected<Reply, ClipboardError> read_property(Connection& conn) {
  const auto& x = xcb();
  xcb_connection_t* c = conn.c;
  auto get = [&](bool& is_incr, xcb_atom_t& type) -> std::optional<std::string> {
    auto cookie = x.xcb_get_property(c, 1, conn.window, conn.atoms.property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1FFFFFFF);
    XPtr<xcb_get_property_reply_t> r(x.xcb_get_property_reply(c, cookie, nullptr));
    if (!r) return std::nullopt;
    type = r->type;
    is_incr = r->type == conn.atoms.incr;
    const auto len = x.xcb_get_property_value_length(r.get());
    return std::string(static_cast<const char*>(x.xcb_get_property_value(r.get())), static_cast<std::size_t>(len));
  };
  bool incr = false;
  xcb_atom_t type = XCB_NONE;
  auto first = get(incr, type);
  if (!first) return std::unexpected(ClipboardError{ClipboardErrorKind::Unknown, "X11 connection failed"});
  if (!incr) return Reply{type, std::move(*first)};
  // Incremental transfer: each deletion asks the owner for the next chunk
  // until an empty one arrives.
  std::string data;
  x.xcb_flush(c);
  while (true) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    bool got = false;
    while (auto ev = conn.next_event(deadline)) {
      if ((ev->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) continue;
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
      if (p->window == conn.window && p->atom == conn.atoms.property && p->state == XCB_PROPERTY_NEW_VALUE) {
        got = true;
        break;
      }
    }
    if (!got) return std::unexpected(ClipboardError{ClipboardErrorKind::ContentNotAvailable, {}});
    bool dummy = false;
    auto chunk = get(dummy, type);
    if (!chunk) return std::unexpected(ClipboardError{ClipboardErrorKind::Unknown, "X11 connection failed"});
    if (chunk->empty()) return Reply{type, std::move(data)};
    data += *chunk;
  }
}

std::expected<Reply, ClipboardError> request(Connection& conn, xcb_atom_t target);

std::expected<std::string, ClipboardError> read_text(Connection& conn) {
  const auto& x = xcb();
  xcb_connection_t* c = conn.c;
  const Atoms& a = conn.atoms;
  {
    auto cookie = x.xcb_get_selection_owner(c, a.clipboard);
    XPtr<xcb_get_selection_owner_reply_t> r(x.xcb_get_selection_owner_reply(c, cookie, nullptr));
    if (!r) return std::unexpected(ClipboardError{ClipboardErrorKind::Unknown, "X11 connection failed"});
    if (r->owner == XCB_NONE) return std::unexpected(ClipboardError{ClipboardErrorKind::ContentNotAvailable, {}});
  }
  // Ask for the offered forms first, so that an owner holding only an image
  // is reported as having no text rather than as unconvertible data.
  std::vector<xcb_atom_t> wanted = {a.utf8, a.mime_utf8, static_cast<xcb_atom_t>(XCB_ATOM_STRING)};
  if (auto offered = request(conn, a.targets)) {
    if (offered->type == XCB_ATOM_ATOM) {
      std::vector<xcb_atom_t> atoms(offered->data.size() / sizeof(xcb_atom_t));
      std::memcpy(atoms.data(), offered->data.data(), atoms.size() * sizeof(xcb_atom_t));
      std::vector<xcb_atom_t> kept;
      for (auto t : wanted) {
        if (std::find(atoms.begin(), atoms.end(), t) != atoms.end()) kept.push_back(t);
      }
      if (kept.empty()) return std::unexpected(ClipboardError{ClipboardErrorKind::ContentNotAvailable, {}});
      wanted = std::move(kept);
    }
  } else if (offered.error().kind == ClipboardErrorKind::Unknown) {
    return std::unexpected(offered.error());
  }
  for (xcb_atom_t target : wanted) {
    auto got = request(conn, target);
    if (!got) {
      if (got.error().kind == ClipboardErrorKind::ConversionFailure) continue;  // refused this form
      return std::unexpected(got.error());
    }
    if (target == XCB_ATOM_STRING) return latin1_to_utf8(got->data);
    if (!do_zave::is_valid_utf8(got->data))
      return std::unexpected(ClipboardError{ClipboardErrorKind::ConversionFailure, {}});
    return std::move(got->data);
  }
  return std::unexpected(ClipboardError{ClipboardErrorKind::ContentNotAvailable, {}});
}

// One conversion request; a refusal by the owner is reported as
// ConversionFailure so that the caller can try the next form.
std::expected<Reply, ClipboardError> request(Connection& conn, xcb_atom_t target) {
  const auto& x = xcb();
  xcb_connection_t* c = conn.c;
  const Atoms& a = conn.atoms;
  {
    x.xcb_convert_selection(c, conn.window, a.clipboard, target, a.property, XCB_CURRENT_TIME);
    x.xcb_flush(c);
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    std::optional<xcb_atom_t> answered;
    while (auto ev = conn.next_event(deadline)) {
      if ((ev->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev.get());
      if (n->requestor != conn.window || n->selection != a.clipboard) continue;
      answered = n->property;
      break;
    }
    if (!answered) {
      if (x.xcb_connection_has_error(c)) {
        return std::unexpected(ClipboardError{ClipboardErrorKind::Unknown, "X11 connection failed"});
      }
      return std::unexpected(ClipboardError{ClipboardErrorKind::ContentNotAvailable, {}});
    }
    if (*answered == XCB_NONE) return std::unexpected(ClipboardError{ClipboardErrorKind::ConversionFailure, {}});
    return read_property(conn);
  }
}

}  // namespace

std::string ClipboardError::message() const {
  switch (kind) {
    case ClipboardErrorKind::ContentNotAvailable:
      return "The clipboard contents were not available in the requested format or the clipboard is empty.";
    case ClipboardErrorKind::ClipboardNotSupported:
      return "The selected clipboard is not supported with the current system configuration.";
    case ClipboardErrorKind::ClipboardOccupied:
      return "The native clipboard is not accessible due to being held by another party.";
    case ClipboardErrorKind::ConversionFailure:
      return "The image or the text that was about the be transferred to/from the clipboard could not be converted to "
             "the appropriate format.";
    case ClipboardErrorKind::Unknown: break;
  }
  return fmt::format("Unknown error while interacting with the clipboard: {}", detail);
}

std::expected<std::string, std::string> clipboard_read_text(const std::atomic<bool>* stop) {
  auto conn = Connection::open();
  if (!conn) return std::unexpected(fmt::format("clipboard init: {}", conn.error().message()));
  (*conn)->stop = stop;
  auto text = read_text(**conn);
  if (!text && (*conn)->stopped()) return std::unexpected(std::string("clipboard read: abgebrochen (Stopp)"));
  if (!text) return std::unexpected(fmt::format("clipboard read: {}", text.error().message()));
  return std::move(*text);
}

std::expected<void, std::string> clipboard_write_text(std::string_view text) {
  auto owner = Owner::get();
  if (!owner) return std::unexpected(fmt::format("clipboard init: {}", owner.error().message()));
  auto r = (*owner)->set_text(text);
  if (!r) return std::unexpected(fmt::format("clipboard write: {}", r.error().message()));
  return {};
}

}  // namespace qv_runtime::script_api
