#include "platform/x11/selection.hpp"

#include <X11/Xatom.h>

#include <algorithm>

#include "platform/png/png.hpp"

namespace platform {
namespace {

std::vector<std::uint8_t> latin1_to_utf8(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out;
  out.reserve(in.size());
  for (std::uint8_t c : in) {
    if (c < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(std::uint8_t(0xc0 | (c >> 6)));
      out.push_back(std::uint8_t(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

}  // namespace

SelectionLoop::SelectionLoop(Display* display, Host& host, std::chrono::milliseconds step,
                             std::chrono::milliseconds read)
    : display_(display), host_(host), step_(step), read_limit_(read) {
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, CopyFromParent,
                          InputOnly, CopyFromParent, CWEventMask, &attributes);
  auto atom = [this](const char* name) { return XInternAtom(display_, name, False); };
  atoms_ = {atom("CLIPBOARD"),
            atom("TARGETS"),
            atom("TIMESTAMP"),
            atom("UTF8_STRING"),
            atom("text/plain;charset=utf-8"),
            atom("image/png"),
            atom("INCR"),
            atom("MARLUNE_SELECTION"),
            atom("MARLUNE_TIME")};
  // Xlib splits larger property changes itself; staying under the plain request size keeps
  // every part one request, and larger data goes in INCR parts.
  max_chunk_ = std::size_t(XMaxRequestSize(display_)) * 4 - 256;
}

SelectionLoop::~SelectionLoop() = default;

void SelectionLoop::close() {
  if (window_ != None) XDestroyWindow(display_, window_);
  window_ = None;
  XFlush(display_);
}

Time SelectionLoop::server_time() {
  // A zero-length append produces a PropertyNotify that carries the server's time.
  XChangeProperty(display_, window_, atoms_.time_probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
  struct Match {
    Window window;
    Atom atom;
  } match{window_, atoms_.time_probe};
  XEvent event;
  XIfEvent(
      display_, &event,
      [](Display*, XEvent* e, XPointer arg) -> Bool {
        auto* m = reinterpret_cast<Match*>(arg);
        return e->type == PropertyNotify && e->xproperty.window == m->window &&
               e->xproperty.atom == m->atom;
      },
      reinterpret_cast<XPointer>(&match));
  return event.xproperty.time;
}

std::expected<void, std::string> SelectionLoop::take_ownership(Owned owned) {
  const Time now = server_time();
  XSetSelectionOwner(display_, atoms_.clipboard, window_, now);
  if (XGetSelectionOwner(display_, atoms_.clipboard) != window_) {
    return std::unexpected(std::string("another program holds the clipboard"));
  }
  OwnedState state;
  state.acquired = now;
  if (owned.text) {
    state.text_bytes =
        std::make_shared<const std::vector<std::uint8_t>>(owned.text->begin(), owned.text->end());
  }
  state.content = std::move(owned);
  owned_ = std::move(state);
  return {};
}

void SelectionLoop::start_read(ReadKind kind, TimePoint now) {
  if (owned_) {
    // Our own content comes from memory.
    if (kind == ReadKind::text) {
      if (!owned_->text_bytes) return host_.read_finished(std::nullopt);
      return host_.read_finished(*owned_->text_bytes);
    }
    auto png = data_for(atoms_.png);
    if (!png) return host_.read_finished(std::nullopt);
    return host_.read_finished(*png);
  }
  if (XGetSelectionOwner(display_, atoms_.clipboard) == None) {
    return host_.read_finished(std::nullopt);
  }
  Read read;
  read.kind = kind;
  read.limit = kind == ReadKind::text ? PASTEBOARD_MAX_TEXT_BYTES : PASTEBOARD_MAX_IMAGE_BYTES;
  read.total_deadline = now + read_limit_;
  read_ = std::move(read);
  XDeleteProperty(display_, window_, atoms_.property);
  request(atoms_.targets, now);
}

void SelectionLoop::request(Atom target, TimePoint now) {
  read_->target = target;
  read_->step_deadline = now + step_;
  XConvertSelection(display_, atoms_.clipboard, target, atoms_.property, window_, CurrentTime);
}

void SelectionLoop::try_next_candidate(TimePoint now) {
  if (read_->next >= read_->candidates.size()) return finish_read(std::nullopt);
  read_->stage = Read::Stage::data;
  request(read_->candidates[read_->next++], now);
}

void SelectionLoop::finish_read(ReadResult result) {
  read_.reset();
  XDeleteProperty(display_, window_, atoms_.property);
  host_.read_finished(std::move(result));
}

std::expected<SelectionLoop::Property, std::string> SelectionLoop::take_property(
    std::size_t limit) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window_, atoms_.property, 0, 0, False, AnyPropertyType, &type,
                         &format, &items, &after, &data) != Success) {
    return std::unexpected(std::string("the clipboard data could not be read"));
  }
  if (data) XFree(data);
  if (after > limit) {
    XDeleteProperty(display_, window_, atoms_.property);
    return std::unexpected(std::string("the clipboard data is too large"));
  }
  data = nullptr;
  if (XGetWindowProperty(display_, window_, atoms_.property, 0, long((after + 3) / 4), True,
                         AnyPropertyType, &type, &format, &items, &after, &data) != Success) {
    return std::unexpected(std::string("the clipboard data could not be read"));
  }
  Property p;
  p.type = type;
  p.format = format;
  if (data) {
    if (format == 32) {
      auto* longs = reinterpret_cast<unsigned long*>(data);
      p.longs.assign(longs, longs + items);
    } else {
      const std::size_t size = format == 16 ? items * sizeof(short) : items;
      p.bytes.assign(data, data + size);
    }
    XFree(data);
  }
  return p;
}

void SelectionLoop::on_selection_notify(const XSelectionEvent& event, TimePoint now) {
  if (!read_ || event.requestor != window_ || event.selection != atoms_.clipboard ||
      event.target != read_->target) {
    return;
  }
  if (event.property == None) {
    if (read_->stage == Read::Stage::targets) {
      // An owner without TARGETS: ask for the usual names one by one.
      read_->candidates = read_->kind == ReadKind::text ? std::vector<Atom>{atoms_.utf8, XA_STRING}
                                                        : std::vector<Atom>{atoms_.png};
    }
    return try_next_candidate(now);
  }
  auto property = take_property(read_->limit);
  if (!property) return finish_read(std::unexpected(property.error()));
  if (read_->stage == Read::Stage::targets) {
    std::vector<Atom> offered(property->longs.begin(), property->longs.end());
    auto has = [&](Atom a) {
      return std::find(offered.begin(), offered.end(), a) != offered.end();
    };
    const std::vector<Atom> wanted =
        read_->kind == ReadKind::text
            ? std::vector<Atom>{atoms_.utf8, atoms_.text_plain_utf8, XA_STRING}
            : std::vector<Atom>{atoms_.png};
    for (Atom a : wanted) {
      if (has(a)) read_->candidates.push_back(a);
    }
    return try_next_candidate(now);
  }
  if (property->type == atoms_.incr) {
    // The owner sends the data in parts, each after we delete the previous one.
    read_->stage = Read::Stage::incr;
    read_->data.clear();
    read_->step_deadline = now + step_;
    return;
  }
  read_->data = std::move(property->bytes);
  if (read_->target == XA_STRING) read_->data = latin1_to_utf8(read_->data);
  finish_read(std::move(read_->data));
}

void SelectionLoop::on_property_notify(const XPropertyEvent& event, TimePoint now) {
  if (event.window == window_) {
    if (!read_ || read_->stage != Read::Stage::incr || event.atom != atoms_.property ||
        event.state != PropertyNewValue) {
      return;
    }
    auto part = take_property(read_->limit - read_->data.size());
    if (!part) return finish_read(std::unexpected(part.error()));
    if (part->bytes.empty()) {
      if (read_->target == XA_STRING) read_->data = latin1_to_utf8(read_->data);
      return finish_read(std::move(read_->data));
    }
    read_->data.insert(read_->data.end(), part->bytes.begin(), part->bytes.end());
    read_->step_deadline = now + step_;
    return;
  }
  if (event.state != PropertyDelete) return;
  for (std::size_t i = 0; i < serves_.size(); ++i) {
    Serve& s = serves_[i];
    if (s.requestor != event.window || s.property != event.atom) continue;
    const std::size_t n = std::min(max_chunk_, s.data->size() - s.offset);
    XChangeProperty(display_, s.requestor, s.property, s.type, 8, PropModeReplace,
                    s.data->data() + s.offset, int(n));
    s.offset += n;
    s.deadline = now + read_limit_;
    // The empty part that ends the transfer has been written.
    if (n == 0) drop_serve(i);
    return;
  }
}

std::shared_ptr<const std::vector<std::uint8_t>> SelectionLoop::data_for(Atom target) {
  if (!owned_) return nullptr;
  if (target == atoms_.utf8 || target == atoms_.text_plain_utf8) return owned_->text_bytes;
  if (target == atoms_.png && owned_->content.image) {
    if (!owned_->png) {
      const auto& image = *owned_->content.image;
      auto encoded = png::encode_rgba8(image.width, image.height, image.pixels);
      if (!encoded) return nullptr;
      owned_->png = std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded));
    }
    return owned_->png;
  }
  return nullptr;
}

void SelectionLoop::send_data(const XSelectionRequestEvent& event, Atom property, Atom type,
                              std::shared_ptr<const std::vector<std::uint8_t>> data,
                              TimePoint now) {
  if (data->size() <= max_chunk_) {
    XChangeProperty(display_, event.requestor, property, type, 8, PropModeReplace, data->data(),
                    int(data->size()));
    return;
  }
  // INCR: announce the size; each deletion of the property by the requestor asks for a part.
  XSelectInput(display_, event.requestor, PropertyChangeMask);
  const long size = long(data->size());
  XChangeProperty(display_, event.requestor, property, atoms_.incr, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  // The request may have waited for the image's first encoding, seconds for a large one: the
  // requestor's time for the first part counts from this offer, not from its request.
  const TimePoint offered = std::max(now, std::chrono::steady_clock::now());
  serves_.push_back({event.requestor, property, type, std::move(data), 0, offered + read_limit_});
}

void SelectionLoop::drop_serve(std::size_t index) {
  const Window requestor = serves_[index].requestor;
  serves_.erase(serves_.begin() + std::ptrdiff_t(index));
  const bool more = std::any_of(serves_.begin(), serves_.end(),
                                [&](const Serve& s) { return s.requestor == requestor; });
  if (!more) XSelectInput(display_, requestor, NoEventMask);
}

void SelectionLoop::on_selection_request(const XSelectionRequestEvent& event, TimePoint now) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display_;
  reply.requestor = event.requestor;
  reply.selection = event.selection;
  reply.target = event.target;
  reply.time = event.time;
  reply.property = None;
  // Clients of the old protocol name no property: the target names it.
  const Atom property = event.property == None ? event.target : event.property;
  if (owned_ && event.selection == atoms_.clipboard && event.owner == window_) {
    if (event.target == atoms_.targets) {
      std::vector<Atom> targets = {atoms_.targets, atoms_.timestamp};
      if (owned_->text_bytes) {
        targets.push_back(atoms_.utf8);
        targets.push_back(atoms_.text_plain_utf8);
      }
      if (owned_->content.image) targets.push_back(atoms_.png);
      XChangeProperty(display_, event.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets.data()), int(targets.size()));
      reply.property = property;
    } else if (event.target == atoms_.timestamp) {
      const long acquired = long(owned_->acquired);
      XChangeProperty(display_, event.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&acquired), 1);
      reply.property = property;
    } else if (auto data = data_for(event.target)) {
      send_data(event, property, event.target, std::move(data), now);
      reply.property = property;
    }
  }
  XSendEvent(display_, event.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

void SelectionLoop::handle(XEvent& event, TimePoint now) {
  switch (event.type) {
    case SelectionNotify:
      on_selection_notify(event.xselection, now);
      break;
    case PropertyNotify:
      on_property_notify(event.xproperty, now);
      break;
    case SelectionRequest:
      on_selection_request(event.xselectionrequest, now);
      break;
    case SelectionClear:
      if (event.xselectionclear.selection == atoms_.clipboard) owned_.reset();
      break;
    default:
      break;
  }
}

void SelectionLoop::tick(TimePoint now) {
  if (read_ && (now >= read_->step_deadline || now >= read_->total_deadline)) {
    finish_read(std::unexpected(std::string("timeout: the clipboard owner did not answer")));
  }
  for (std::size_t i = serves_.size(); i-- > 0;) {
    if (now >= serves_[i].deadline) drop_serve(i);
  }
}

std::optional<SelectionLoop::TimePoint> SelectionLoop::next_deadline() const {
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  if (read_) {
    consider(read_->step_deadline);
    consider(read_->total_deadline);
  }
  for (const auto& s : serves_) consider(s.deadline);
  return next;
}

}  // namespace platform
