// The X11 pasteboard against a private Xvfb server, with xclip as the other program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with gtest names.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/png/png.hpp"
#include "platform/x11/pasteboard_x11.hpp"
#include "platform/x11/x11_test_server.hpp"
#include "platform/x11/xvfb_test_support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class X11PasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.name().empty()) << "Xvfb did not start";
    auto pb = make_x11_pasteboard(xvfb_.name());
    ASSERT_TRUE(pb.has_value()) << pb.error();
    pb_ = *pb;
    char tmpl[] = "/tmp/marlune-x11-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    pb_.reset();
    fs::remove_all(dir_);
  }
  fs::path file_of(const Bytes& bytes, const std::string& name) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }
  // Lets xclip take the clipboard; true once our change count has moved.
  bool copy_with_xclip(const Bytes& bytes, const std::string& target) {
    const auto before = pb_->change_count();
    xvfb_.xclip_serve(file_of(bytes, "copy" + std::to_string(copies_++)), target);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pb_->change_count() == before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  testing_support::Xvfb xvfb_;
  std::shared_ptr<Pasteboard> pb_;
  fs::path dir_;
  int copies_ = 0;
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

PasteboardImage noise(std::uint32_t w, std::uint32_t h) {
  PasteboardImage image{w, h, Bytes(std::size_t(w) * h * 4)};
  std::uint32_t x = 99;
  for (auto& b : image.pixels) b = std::uint8_t((x = x * 1664525 + 1013904223) >> 24);
  return image;
}

TEST_F(X11PasteboardTest, TextBothWaysKeepsEmojiAndCrlf) {
  const std::string text = "Grüße 😀\r\nzweite Zeile\r\n";
  ASSERT_TRUE(copy_with_xclip(bytes_of(text), "UTF8_STRING"));
  auto read = pb_->read_text();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->value_or("<none>"), text);
  auto image = pb_->read_image();
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_FALSE(image->has_value());

  const std::string back = "back 🎉\r\n";
  ASSERT_TRUE(pb_->write_text(back).has_value());
  EXPECT_EQ(xvfb_.xclip_output("UTF8_STRING"), bytes_of(back));
  EXPECT_EQ(xvfb_.xclip_output("text/plain;charset=utf-8"), bytes_of(back));
  // While we own the clipboard, reads come from memory.
  EXPECT_EQ(pb_->read_text()->value_or("<none>"), back);
}

TEST_F(X11PasteboardTest, StringIsReadAsLatin1) {
  ASSERT_TRUE(copy_with_xclip({'c', 'a', 'f', 0xe9}, "STRING"));
  auto read = pb_->read_text();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->value_or("<none>"), "café");
}

TEST_F(X11PasteboardTest, LargeTextInPartsBothWays) {
  std::string text;
  while (text.size() < 1'048'576) text += "line of text " + std::to_string(text.size()) + "\n";
  ASSERT_TRUE(copy_with_xclip(bytes_of(text), "UTF8_STRING"));
  auto read = pb_->read_text();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->value_or("<none>"), text);
  ASSERT_TRUE(pb_->write_text(text + "!").has_value());
  EXPECT_EQ(xvfb_.xclip_output("UTF8_STRING"), bytes_of(text + "!"));
}

TEST_F(X11PasteboardTest, PngCopiedByXclipIsReadWithItsSize) {
  auto image = noise(300, 200);
  auto file = png::encode_rgba8(image.width, image.height, image.pixels);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(copy_with_xclip(*file, "image/png"));
  auto read = pb_->read_image();
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->width, 300u);
  EXPECT_EQ((*read)->height, 200u);
  EXPECT_EQ((*read)->pixels, image.pixels);
  EXPECT_FALSE(pb_->read_text()->has_value());
}

TEST_F(X11PasteboardTest, OversizedPngIsAnsweredWithItsSizeOnly) {
  // A tiny file for an 8193 x 1 image: the size is known without any pixel buffer.
  auto file = png::encode_rgba8(8193, 1, Bytes(8193 * 4, 0));
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(copy_with_xclip(*file, "image/png"));
  auto read = pb_->read_image();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->width, 8193u);
  EXPECT_TRUE((*read)->pixels.empty());
}

TEST_F(X11PasteboardTest, OurImageIsServedAsPngInParts) {
  auto image = noise(700, 500);  // about 1.4 MB of PNG: well above one request
  ASSERT_TRUE(pb_->write_image(image).has_value());
  Bytes served = xvfb_.xclip_output("image/png");
  ASSERT_GT(served.size(), 1'000'000u);
  auto decoded = png::decode_rgba8(served, 8192);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description;
  EXPECT_EQ(decoded->width, 700u);
  EXPECT_EQ(decoded->pixels, image.pixels);
  const std::string targets(reinterpret_cast<const char*>(xvfb_.xclip_output("TARGETS").data()),
                            xvfb_.xclip_output("TARGETS").size());
  EXPECT_NE(targets.find("image/png"), std::string::npos);
  EXPECT_NE(targets.find("TIMESTAMP"), std::string::npos);
  EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos);
}

// A requestor of its own, in the test's hands: asks for `target` of the CLIPBOARD and, when
// the owner answers in INCR parts, asks for the first part only `pause` after the offer (the
// rest at once). Empty when the transfer stalls for 5 s.
Bytes paste_pausing(const std::string& display_name, const char* target,
                    std::chrono::milliseconds pause) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) return {};
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  const Atom prop = XInternAtom(d, "PASTE_PAUSING", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target, False), prop, w,
                    CurrentTime);
  XFlush(d);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The next event that `matches`, skipping others; false once the deadline has passed.
  auto next = [&](auto matches, XEvent& event) {
    for (;;) {
      while (XPending(d) > 0) {
        XNextEvent(d, &event);
        if (matches(event)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, int(left.count()));
    }
  };
  // The property's content, deleted as it is read (which asks an INCR owner for more).
  auto take = [&](Atom& type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, prop, 0, 0x1fffffff, True, AnyPropertyType, &actual, &format, &count,
                       &after, &data);
    Bytes out(data, data + count * std::size_t(format == 32 ? sizeof(long) : format / 8));
    if (data) XFree(data);
    XFlush(d);
    type = actual;
    return out;
  };
  Bytes result;
  XEvent event;
  if (next([](const XEvent& e) { return e.type == SelectionNotify; }, event) &&
      event.xselection.property != 0) {
    Atom type = 0;
    std::this_thread::sleep_for(pause);
    Bytes part = take(type);
    if (type != incr) {
      result = std::move(part);
    } else {
      auto new_part = [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.atom == prop &&
               e.xproperty.state == PropertyNewValue;
      };
      for (;;) {
        deadline = std::chrono::steady_clock::now() + 5s;
        if (!next(new_part, event)) {
          result.clear();
          break;
        }
        part = take(type);
        if (part.empty()) break;
        result.insert(result.end(), part.begin(), part.end());
      }
    }
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return result;
}

TEST_F(X11PasteboardTest, ImageEncodedOnTheFirstPasteIsServedWhole) {
  // Our image is encoded when first asked for. Here a requestor may take half that encoding
  // time per part, and it asks for the first part a quarter of that after the offer: its time
  // counts from the offer, not from its request, so it still gets the whole image.
  const auto image = noise(2400, 2400);
  const auto start = std::chrono::steady_clock::now();
  auto expected = png::encode_rgba8(image.width, image.height, image.pixels);
  const auto encoding = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(expected.has_value());
  const auto limit = encoding / 2;
  ASSERT_GE(limit, 100ms) << "the image encodes too fast to show the fault";
  pb_.reset();
  auto pb = make_x11_pasteboard(xvfb_.name(), {.step = 1000ms, .read = limit, .write = 1000ms});
  ASSERT_TRUE(pb.has_value()) << pb.error();
  pb_ = *pb;
  ASSERT_TRUE(pb_->write_image(image).has_value());
  const Bytes served = paste_pausing(xvfb_.name(), "image/png", limit / 4);
  EXPECT_EQ(served.size(), expected->size());
  EXPECT_TRUE(served == *expected);
}

// Each move of the count is told once, after the move, so a watcher that sleeps on the notice
// finds the count moved when it wakes.
TEST_F(X11PasteboardTest, ChangeCountMovesOnCopiesAndOnceOnOurWrites) {
  auto notices = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(pb_->on_change([notices] { ++*notices; }));
  EXPECT_EQ(pb_->change_count(), 1);
  ASSERT_TRUE(copy_with_xclip(bytes_of("x"), "UTF8_STRING"));
  const auto after_copy = pb_->change_count();
  EXPECT_EQ(after_copy, 2);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (*notices < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*notices, 1);
  ASSERT_TRUE(pb_->write_text("ours").has_value());
  EXPECT_EQ(pb_->change_count(), after_copy + 1);  // moved before the write returned
  ASSERT_TRUE(pb_->write_image(noise(2, 2)).has_value());
  EXPECT_EQ(pb_->change_count(), after_copy + 2);
  // Our own take-over notices do not move it again; a probe read gives them time to arrive.
  ASSERT_TRUE(pb_->read_text().has_value());
  EXPECT_EQ(pb_->change_count(), after_copy + 2);
  EXPECT_EQ(*notices, 3);
}

TEST_F(X11PasteboardTest, OwnerThatNeverAnswersTimesOut) {
  Display* other = XOpenDisplay(xvfb_.name().c_str());
  ASSERT_NE(other, nullptr);
  Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), w, CurrentTime);
  XSync(other, False);
  const auto start = std::chrono::steady_clock::now();
  auto read = pb_->read_text();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().find("timeout"), std::string::npos) << read.error();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  // The loop is free again: our own write and read still work.
  ASSERT_TRUE(pb_->write_text("after").has_value());
  EXPECT_EQ(pb_->read_text()->value_or(""), "after");
  XCloseDisplay(other);
}

TEST(X11PasteboardOpen, FailsWithoutADisplay) {
  auto pb = make_x11_pasteboard(":59999");
  ASSERT_FALSE(pb.has_value());
  EXPECT_EQ(pb.error(), "cannot open display :59999");
  auto none = make_unavailable_pasteboard();
  EXPECT_EQ(none->change_count(), 1);
  EXPECT_EQ(none->obtain().error(), "no X display");
  EXPECT_EQ(none->write_text("x").error(), "no X display");
}

// The X server going away under the pasteboard must not end the process (Xlib's default on a
// lost connection): every call fails from then on.
TEST(X11PasteboardLost, ALostServerFailsEveryCallAndTheProcessGoesOn) {
  x11::testing::XvfbServer server("320x240");
  ASSERT_TRUE(server.started()) << "Xvfb did not start";
  auto pb = make_x11_pasteboard(server.name());
  ASSERT_TRUE(pb.has_value()) << pb.error();
  ASSERT_TRUE((*pb)->write_text("before").has_value());
  server.stop();
  // The pasteboard's thread sees the loss at its next read of the connection.
  std::expected<void, std::string> write;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    write = (*pb)->write_text("after");
    if (write) std::this_thread::sleep_for(20ms);
  } while (write && std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), "X server connection lost");
  auto read = (*pb)->read_text();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "X server connection lost");
  pb->reset();
}

}  // namespace
}  // namespace platform
