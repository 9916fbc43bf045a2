#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "clipboard/clipboard.hpp"
#include "clipboard/test_support.hpp"
#include "platform/png/png.hpp"
#include "platform/sim/pasteboard_sim.hpp"

namespace clipboard {
namespace {

namespace fs = std::filesystem;
using platform::PasteboardImage;
using platform::SimPasteboard;
using Bytes = std::vector<std::uint8_t>;

PasteboardImage noise_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  PasteboardImage image{w, h, Bytes(std::size_t(w) * h * 4)};
  for (auto& b : image.pixels) b = std::uint8_t((seed = seed * 1664525 + 1013904223) >> 24);
  return image;
}

Bytes png_of(const PasteboardImage& image) {
  auto file = png::encode_rgba8(image.width, image.height, image.pixels);
  EXPECT_TRUE(file.has_value());
  return file.value_or(Bytes{});
}

std::string text_of(const std::optional<LocalClipboardChange>& change) {
  if (!change) return "<nothing>";
  if (auto* t = std::get_if<LocalClipboardChange::Text>(&change->value)) return "text:" + t->text;
  const auto& i = std::get<LocalClipboardChange::Image>(change->value);
  return "image:" + std::to_string(i.width) + "x" + std::to_string(i.height);
}

struct World {
  World() {
    state.set_sync(true);
    log.take();
  }
  SyncState state;
  std::shared_ptr<SimPasteboard> pb = std::make_shared<SimPasteboard>();
  util::FakeClock clock;
  ClipboardService svc{state, pb, clock};
  testing::LogTail log;
  std::string poll() { return text_of(svc.check_local_change()); }
  void copy_text(std::string t) { pb->copy({std::move(t), std::nullopt}); }
  void copy_image(PasteboardImage i) { pb->copy({std::nullopt, std::move(i)}); }
  // The event names logged since the last call.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& line : log.take()) {
      if (line.rfind("event=", 0) == 0) {
        out.push_back(line.substr(
            6, line.find(' ') == std::string::npos ? std::string::npos : line.find(' ') - 6));
      }
    }
    return out;
  }
};

using Events = std::vector<std::string>;

// The behaviours of the local check and the remote writes, one scenario a row.
TEST(ClipboardSync, Scenarios) {
  struct Case {
    const char* name;
    std::function<void(World&)> run;
  };
  const std::vector<Case> cases = {
      {"switch off reads nothing and moves no count",
       [](World& w) {
         w.copy_text("hello");
         w.state.set_sync(false);
         EXPECT_EQ(w.poll(), "<nothing>");
         EXPECT_EQ(w.pb->calls().change_count, 0);
         EXPECT_EQ(w.pb->calls().read_text, 0);
         // The count was not recorded, so switching on reports the text.
         w.state.set_sync(true);
         EXPECT_EQ(w.poll(), "text:hello");
       }},
      {"a text is reported once, and again only when it differs",
       [](World& w) {
         w.copy_text("one");
         EXPECT_EQ(w.poll(), "text:one");
         EXPECT_EQ(w.poll(), "<nothing>");
         EXPECT_EQ(w.pb->calls().read_text, 1);
         w.copy_text("one");
         EXPECT_EQ(w.poll(), "<nothing>");
         w.copy_text("two");
         EXPECT_EQ(w.poll(), "text:two");
         EXPECT_EQ(w.events(),
                   (Events{"clipboard_local_text_detected", "clipboard_local_text_detected"}));
       }},
      {"nothing_new tells an unmoved count without reading the contents",
       [](World& w) {
         w.copy_text("one");
         EXPECT_FALSE(w.svc.nothing_new());
         EXPECT_EQ(w.poll(), "text:one");
         const auto reads = w.pb->calls().read_text;
         EXPECT_TRUE(w.svc.nothing_new());
         EXPECT_EQ(w.pb->calls().read_text, reads);
         w.copy_text("two");
         EXPECT_FALSE(w.svc.nothing_new());
         w.pb->set_count_unavailable(true);
         EXPECT_FALSE(w.svc.nothing_new());  // a count of 0 never tells
         w.state.set_sync(false);
         EXPECT_TRUE(w.svc.nothing_new());
       }},
      {"a count of 0 is read on every poll and the text still reported once",
       [](World& w) {
         w.pb->set_count_unavailable(true);
         w.copy_text("zero");
         EXPECT_EQ(w.poll(), "text:zero");
         EXPECT_EQ(w.poll(), "<nothing>");
         EXPECT_EQ(w.poll(), "<nothing>");
         EXPECT_EQ(w.pb->calls().read_text, 3);
       }},
      {"white space alone is not reported, untrimmed text is",
       [](World& w) {
         w.copy_text(" \t\n\u3000");
         EXPECT_EQ(w.poll(), "<nothing>");
         w.copy_text("  padded\r\n");
         EXPECT_EQ(w.poll(), "text:  padded\r\n");
       }},
      {"text of exactly the limit is reported, one byte more is dropped",
       [](World& w) {
         w.copy_text(std::string(MAX_TEXT_BYTES, 'a'));
         EXPECT_EQ(w.poll().size(), 5 + MAX_TEXT_BYTES);
         w.copy_text(std::string(MAX_TEXT_BYTES + 1, 'b'));
         EXPECT_EQ(w.poll(), "<nothing>");
         auto lines = w.log.take();
         ASSERT_FALSE(lines.empty());
         EXPECT_EQ(lines.back(),
                   "event=clipboard_text_dropped reason=size_exceeded len=1048577 limit=1048576");
       }},
      {"text that is not UTF-8 is repaired before it is sent",
       [](World& w) {
         w.copy_text("ok\xff\xc3(end");
         EXPECT_EQ(w.poll(), "text:ok\uFFFD\uFFFD(end");
       }},
      {"sides of 8192 pass, 8193 on either side is dropped and the text phase runs",
       [](World& w) {
         for (auto [width, height] : {std::pair{8192u, 1u}, std::pair{1u, 8192u}}) {
           w.copy_image(noise_image(width, height, width));
           EXPECT_EQ(w.poll(), "image:" + std::to_string(width) + "x" + std::to_string(height));
         }
         w.events();
         for (auto [width, height] : {std::pair{8193u, 1u}, std::pair{2u, 8193u}}) {
           // An oversized image is answered with its size and no pixels.
           w.pb->copy({"beside " + std::to_string(width), PasteboardImage{width, height, {}}});
           EXPECT_EQ(w.poll(), "text:beside " + std::to_string(width));
           auto lines = w.log.take();
           ASSERT_EQ(lines.size(), 2u);
           EXPECT_EQ(lines[0],
                     "event=clipboard_image_dropped reason=dimension_exceeds_limit width=" +
                         std::to_string(width) + " height=" + std::to_string(height));
         }
       }},
      {"a pixel buffer of the wrong length is dropped",
       [](World& w) {
         auto image = noise_image(4, 4);
         image.pixels.pop_back();
         w.pb->copy({"t", image});
         EXPECT_EQ(w.poll(), "text:t");
         EXPECT_EQ(w.log.take().front(),
                   "event=clipboard_image_dropped reason=invalid_raw_byte_length expected=64 "
                   "actual=63");
       }},
      {"an image with a text is sent as the image only, the text never later",
       [](World& w) {
         w.pb->copy({"caption", noise_image(3, 2)});
         EXPECT_EQ(w.poll(), "image:3x2");
         EXPECT_EQ(w.poll(), "<nothing>");
         EXPECT_EQ(w.events(),
                   (Events{"clipboard_image_encoded", "clipboard_local_image_detected"}));
         EXPECT_EQ(w.pb->calls().read_text, 0);
       }},
      {"the reported image is a PNG of the pasteboard's pixels",
       [](World& w) {
         auto image = noise_image(17, 9, 5);
         w.copy_image(image);
         auto change = w.svc.check_local_change();
         ASSERT_TRUE(change);
         auto& sent = std::get<LocalClipboardChange::Image>(change->value);
         auto back = png::decode_rgba8(sent.png, 8192);
         ASSERT_TRUE(back);
         EXPECT_EQ(back->pixels, image.pixels);
         // The same pixels copied again are recognised without encoding.
         w.copy_image(image);
         EXPECT_EQ(w.poll(), "<nothing>");
       }},
      {"an image that cannot be opened is logged and the text phase runs",
       [](World& w) {
         w.pb->set_failures({.obtain = "no X display"});
         w.copy_text("x");
         EXPECT_EQ(w.poll(), "<nothing>");
         EXPECT_EQ(
             w.log.take(),
             (std::vector<std::string>{"event=clipboard_image_open_failed error=no X display"}));
       }},
      {"no echo after a remote text, by count and by fingerprint where the count is 0",
       [](World& w) {
         ASSERT_TRUE(w.svc.write_remote_text("from peer"));
         EXPECT_EQ(w.pb->contents().text, "from peer");
         EXPECT_EQ(w.poll(), "<nothing>");
         EXPECT_EQ(w.pb->calls().read_text, 0);
         w.pb->set_count_unavailable(true);
         ASSERT_TRUE(w.svc.write_remote_text("again"));
         EXPECT_EQ(w.poll(), "<nothing>");
         EXPECT_EQ(w.pb->calls().read_text, 1);
       }},
      {"a received text is written untrimmed, white space alone too",
       [](World& w) {
         ASSERT_TRUE(w.svc.write_remote_text("  \n"));
         EXPECT_EQ(w.pb->contents().text, "  \n");
       }},
      {"no echo after a remote image, nor of a local image within 2 s",
       [](World& w) {
         auto remote = noise_image(6, 5, 9);
         ASSERT_TRUE(w.svc.write_remote_image(png_of(remote)));
         EXPECT_EQ(w.pb->contents().image->pixels, remote.pixels);
         EXPECT_EQ(w.poll(), "<nothing>");
         w.clock.advance(std::chrono::milliseconds(1999));
         w.pb->copy({"said meanwhile", noise_image(2, 2, 3)});
         EXPECT_EQ(w.poll(), "text:said meanwhile");
         w.clock.advance(std::chrono::seconds(5));
         EXPECT_EQ(w.poll(), "<nothing>");  // not later either: the count was taken
         w.copy_image(noise_image(2, 2, 4));
         EXPECT_EQ(w.poll(), "image:2x2");
       }},
      {"a remote image's pixels copied back locally are not sent",
       [](World& w) {
         auto remote = noise_image(6, 5, 9);
         ASSERT_TRUE(w.svc.write_remote_image(png_of(remote)));
         w.clock.advance(std::chrono::seconds(3));
         w.copy_image(remote);
         EXPECT_EQ(w.poll(), "<nothing>");
       }},
      {"enabling resends what was sent before, also after off and on",
       [](World& w) {
         w.copy_text("kept");
         EXPECT_EQ(w.poll(), "text:kept");
         w.state.set_sync(true);
         EXPECT_EQ(w.poll(), "text:kept");
         w.state.set_sync(false);
         w.state.set_sync(true);
         EXPECT_EQ(w.poll(), "text:kept");
         w.copy_image(noise_image(2, 2));
         EXPECT_EQ(w.poll(), "image:2x2");
         w.state.set_sync(true);
         EXPECT_EQ(w.poll(), "image:2x2");
       }},
      {"reset resends the text, not an unchanged image",
       [](World& w) {
         w.copy_text("for the new peer");
         EXPECT_EQ(w.poll(), "text:for the new peer");
         w.state.reset();
         EXPECT_EQ(w.poll(), "text:for the new peer");
         w.copy_image(noise_image(3, 3));
         EXPECT_EQ(w.poll(), "image:3x3");
         w.state.reset();
         EXPECT_EQ(w.poll(), "<nothing>");
       }},
      {"empty remote text and image leave the pasteboard untouched",
       [](World& w) {
         EXPECT_TRUE(w.svc.write_remote_text(""));
         EXPECT_TRUE(w.svc.write_remote_image({}));
         EXPECT_EQ(w.pb->calls().obtain, 0);
         EXPECT_EQ(w.pb->calls().write_text + w.pb->calls().write_image, 0);
         EXPECT_TRUE(w.log.take().empty());
       }},
      {"a failed remote write keeps its fingerprint",
       [](World& w) {
         w.pb->set_failures({.write_text = "owner gone"});
         EXPECT_EQ(w.svc.write_remote_text("lost").error(), "ERR_CLIPBOARD_WRITE_TEXT: owner gone");
         w.pb->set_failures({});
         w.copy_text("lost");
         EXPECT_EQ(w.poll(), "<nothing>");
         w.copy_text("other");
         EXPECT_EQ(w.poll(), "text:other");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.run(w);
  }
}

// The clipboard watcher sleeps while the switch is off; turning it on is what wakes it.
TEST(ClipboardSync, TurningTheSwitchOnWakesItsListenersUntilTheyLeave) {
  SyncState state;
  int first = 0, second = 0;
  state.on_enabled([&] { return ++first > 0; });
  state.on_enabled([&] { return ++second < 2; });
  ASSERT_TRUE(state.set_sync(true));
  ASSERT_TRUE(state.set_sync(false));  // turning it off wakes nobody
  ASSERT_TRUE(state.set_sync(true));   // the second listener answers false: it is gone
  ASSERT_TRUE(state.set_sync(true));
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 2);
}

// Every error text of the remote writes, with the line it logs.
TEST(ClipboardSync, RemoteWriteErrors) {
  const Bytes good = png_of(noise_image(2, 2));
  const Bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1};
  auto big = noise_image(1, 8193);
  struct Case {
    const char* name;
    SimPasteboard::Failures failures;
    std::function<std::expected<void, std::string>(ClipboardService&)> write;
    std::string error;  // prefix
    std::string line;   // prefix
  };
  const std::vector<Case> cases = {
      {"text too large",
       {},
       [](ClipboardService& s) {
         return s.write_remote_text(std::string(MAX_TEXT_BYTES + 1, 'x'));
       },
       "ERR_CLIPBOARD_TEXT_TOO_LARGE (len=1048577, limit=1048576)",
       "event=clipboard_text_apply_rejected error=ERR_CLIPBOARD_TEXT_TOO_LARGE (len=1048577, "
       "limit=1048576)"},
      {"text open",
       {.obtain = "no X display"},
       [](ClipboardService& s) { return s.write_remote_text("t"); },
       "ERR_CLIPBOARD_OPEN: no X display",
       "event=clipboard_open_failed error=ERR_CLIPBOARD_OPEN: no X display"},
      {"text write",
       {.write_text = "timeout"},
       [](ClipboardService& s) { return s.write_remote_text("t"); },
       "ERR_CLIPBOARD_WRITE_TEXT: timeout",
       "event=clipboard_text_apply_failed error=ERR_CLIPBOARD_WRITE_TEXT: timeout"},
      {"image too large",
       {},
       [](ClipboardService& s) { return s.write_remote_image(Bytes(MAX_PNG_BYTES + 1)); },
       "ERR_CLIPBOARD_IMAGE_TOO_LARGE (20MB)",
       "event=clipboard_image_write_rejected reason=size_exceeded png_len=20971521"},
      {"JPEG",
       {},
       [&](ClipboardService& s) { return s.write_remote_image(jpeg); },
       "ERR_CLIPBOARD_PARSE_PNG: ",
       "event=clipboard_image_decode_failed error=ERR_CLIPBOARD_PARSE_PNG: "},
      {"dimension",
       {},
       [&](ClipboardService& s) { return s.write_remote_image(png_of(big)); },
       "ERR_CLIPBOARD_IMAGE_DIMENSION_EXCEEDED",
       "event=clipboard_image_write_rejected reason=dimension_exceeded width=1 height=8193"},
      {"image open",
       {.obtain = "no X display"},
       [&](ClipboardService& s) { return s.write_remote_image(good); },
       "ERR_CLIPBOARD_OPEN: no X display",
       "event=clipboard_image_open_failed error=ERR_CLIPBOARD_OPEN: no X display"},
      {"image write",
       {.write_image = "refused"},
       [&](ClipboardService& s) { return s.write_remote_image(good); },
       "ERR_CLIPBOARD_WRITE_IMAGE: refused",
       "event=clipboard_image_apply_failed error=ERR_CLIPBOARD_WRITE_IMAGE: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.log.take();
    w.pb->set_failures(c.failures);
    auto r = c.write(w.svc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    if (c.error.back() == ' ') {
      EXPECT_GT(r.error().size(), c.error.size());
    }
    auto lines = w.log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line);
  }
}

TEST(ClipboardSync, AppliedLinesCarryLengthsAndHashesNeverContent) {
  World w;
  w.log.take();
  const std::string secret = "hunter2-correct-horse";
  ASSERT_TRUE(w.svc.write_remote_text(secret));
  auto image = noise_image(5, 4, 2);
  const Bytes file = png_of(image);
  ASSERT_TRUE(w.svc.write_remote_image(file));
  auto lines = w.log.take();
  ASSERT_EQ(lines.size(), 2u);
  const auto count_after_text = 2;  // the sim's count starts at 1
  EXPECT_TRUE(lines[0].starts_with("event=clipboard_text_applied len=21 hash="));
  EXPECT_TRUE(lines[0].ends_with(" seq=" + std::to_string(count_after_text)));
  // The logged hash is keyed per process; the zero-keyed fingerprint never appears.
  EXPECT_EQ(lines[0].find(fmt::format("{:016x}", text_fingerprint(secret))), std::string::npos);
  EXPECT_EQ(lines[1], fmt::format("event=clipboard_image_applied width=5 height=4 raw_len=80 "
                                  "png_len={} cost_ms=0 hash={:016x} seq=3",
                                  file.size(), image_fingerprint(5, 4, image.pixels)));
  EXPECT_EQ(testing::read_app_log().find(secret), std::string::npos);
}

TEST(ClipboardSync, PngOfExactlyTheLimitIsDecoded) {
  World w;
  Bytes file = png_of(noise_image(64, 64));
  // Bytes after the end chunk are not part of the image.
  file.resize(MAX_PNG_BYTES, 0);
  EXPECT_TRUE(w.svc.write_remote_image(file)) << w.svc.write_remote_image(file).error();
  EXPECT_EQ(w.pb->contents().image->width, 64u);
}

TEST(ClipboardSync, ImageFingerprintSamplesAFixedNumberOfBytes) {
  // Short buffers are hashed whole; long ones at floor(len / 128) steps.
  Bytes small(100, 1), changed = small;
  changed[99] = 2;
  EXPECT_NE(image_fingerprint(5, 5, small), image_fingerprint(5, 5, changed));
  Bytes large(1000, 1);
  Bytes sampled = large, skipped = large;
  sampled[7 * 127] = 9;  // step 7: offset 889 is sampled
  skipped[888] = 9;
  EXPECT_NE(image_fingerprint(1, 250, large), image_fingerprint(1, 250, sampled));
  EXPECT_EQ(image_fingerprint(1, 250, large), image_fingerprint(1, 250, skipped));
  EXPECT_NE(image_fingerprint(1, 250, large), image_fingerprint(250, 1, large));
  EXPECT_NE(text_fingerprint("a"), text_fingerprint("a\xff"));
}

class SyncFile : public ::testing::Test {
 protected:
  SyncFile() {
    std::string tmpl = (fs::temp_directory_path() / "marlune-clip-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~SyncFile() override { fs::remove_all(dir_); }
  void write(std::string_view content) {
    std::ofstream(dir_ / "clipboard_sync.json", std::ios::binary) << content;
  }
  std::string read() {
    std::ifstream in(dir_ / "clipboard_sync.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(SyncFile, RestoresOnlyAJsonBoolean) {
  testing::LogTail log;
  const std::vector<std::pair<std::string, bool>> cases = {
      {" true\n", true}, {"false", false}, {"1", false},        {"yes", false},
      {"True", false},   {"", false},      {"true true", false}};
  for (const auto& [content, on] : cases) {
    SCOPED_TRACE(content);
    write(content);
    SyncState state;
    state.init(dir_);
    EXPECT_EQ(state.enabled(), on);
  }
  auto lines = log.take();
  EXPECT_EQ(lines, (std::vector<std::string>{"restored clipboard sync state from disk: true",
                                             "restored clipboard sync state from disk: false"}));
}

TEST_F(SyncFile, MissingFileIsCreatedBySetAndSetBeforeInitWritesNothing) {
  SyncState state;
  ASSERT_TRUE(state.set_sync(true));
  EXPECT_TRUE(state.enabled());
  EXPECT_FALSE(fs::exists(dir_ / "clipboard_sync.json"));
  state.init(dir_);
  EXPECT_TRUE(state.enabled());  // a missing file leaves the switch as it is
  ASSERT_TRUE(state.set_sync(false));
  EXPECT_EQ(read(), "false");
  ASSERT_TRUE(state.set_sync(true));
  EXPECT_EQ(read(), "true");
  SyncState restored;
  restored.init(dir_);
  EXPECT_TRUE(restored.enabled());
}

// Two quick toggles from two threads: whichever change comes last, the file and the switch
// end up holding the same value.
TEST_F(SyncFile, ConcurrentChangesLeaveTheFileAndTheSwitchAlike) {
  SyncState state;
  state.init(dir_);
  for (int round = 0; round < 20; ++round) {
    std::thread on([&] {
      for (int i = 0; i < 5; ++i) (void)state.set_sync(true);
    });
    std::thread off([&] {
      for (int i = 0; i < 5; ++i) (void)state.set_sync(false);
    });
    on.join();
    off.join();
    ASSERT_EQ(read(), state.enabled() ? "true" : "false") << "round " << round;
  }
}

// A hundred-byte PNG that declares 60000 x 60000 pixels is refused from its header, in a
// child whose address space is capped at 1 GiB.
TEST(ClipboardSync, HugeDeclaredImageIsRefusedUnderAMemoryCap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the cap";
#endif
  Bytes file = png_of(noise_image(1, 1));
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = std::uint8_t(v >> (24 - 8 * i));
  };
  put32(16, 60000);
  put32(20, 60000);
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= file[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  put32(29, ~crc);
  ASSERT_LT(file.size(), 120u);
  (void)diagnostics::testing::process_log_dir();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit cap{1ull << 30, 1ull << 30};
    ::setrlimit(RLIMIT_AS, &cap);
    SyncState state;
    ClipboardService svc(state, std::make_shared<SimPasteboard>(), util::SystemClock::instance());
    auto r = svc.write_remote_image(file);
    ::_exit(!r && r.error() == "ERR_CLIPBOARD_IMAGE_DIMENSION_EXCEEDED" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace clipboard
